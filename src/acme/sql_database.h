// The SQL database under the ACME store: the few things that differ between the
// embedded SQLite file and a shared PostgreSQL server (connections, placeholders,
// locking, the schema's column types), so that one store runs the same statements
// on both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acme/store.h"
#include "base/error.h"

namespace morwick::acme {

// The kind of the error of a statement that broke a UNIQUE or PRIMARY KEY constraint.
struct UniqueViolation {};

// A bound parameter: text, or a 64-bit integer.
using SqlParam = std::variant<std::string_view, int64_t>;

// One row of a result, each column in its text form (NULL reads as empty).
struct SqlRow {
  std::vector<std::string> columns;

  const std::string& Text(size_t column) const { return columns.at(column); }
  // The column as an integer; 0 when it is empty or not a number.
  int64_t Int(size_t column) const;
};

struct SqlResult {
  std::vector<SqlRow> rows;
  int64_t changed = 0;  // rows inserted, updated or deleted
};

// One connection, used by one thread at a time (see SqlDatabase::Run).
class SqlSession {
 public:
  virtual ~SqlSession() = default;
  // Runs one statement whose `?` placeholders are bound, in order, to `params`; the
  // statement text is always a literal of the store, never input.
  // Errors: "database: %s" (of kind UniqueViolation for a broken unique constraint).
  virtual base::Result<SqlResult> Query(std::string_view sql,
                                        std::span<const SqlParam> params = {}) = 0;
  // Runs statements without parameters, separated by semicolons.
  virtual base::Status Script(std::string_view sql) = 0;
};

// Thread safety: safe for concurrent use; each Run has a connection to itself.
class SqlDatabase {
 public:
  using Work = std::function<base::Status(SqlSession&)>;

  virtual ~SqlDatabase() = default;

  // Runs `work` on a connection of its own; each statement commits on its own.
  virtual base::Status Run(const Work& work) = 0;

  // Runs `work` in one transaction, committed when `work` succeeds and rolled back
  // when it fails. An exclusive transaction runs alone among the exclusive
  // transactions of every process on the same database (migrations take one).
  base::Status Transaction(const Work& work, bool exclusive = false);

  // The schema migrations of this database: entry i takes the schema from version i
  // to i + 1. Never edit an entry that has shipped: append a new one.
  virtual const std::vector<std::string>& Migrations() const = 0;

 protected:
  // The statements that open a transaction (see Transaction).
  virtual std::vector<std::string> Begin(bool exclusive) const = 0;
};

// Brings the schema of `db` to its newest version, one exclusive transaction per
// migration, so that processes starting together migrate once.
// Errors: "database schema version %d is newer than this program's %d", the database's.
base::Status Migrate(SqlDatabase& db);

// The store over `db` (migrated by the caller).
std::shared_ptr<Store> NewSqlStore(std::shared_ptr<SqlDatabase> db);

// The embedded database in the file at `path`, journal in WAL mode.
// Errors: "failed to open ACME database %q: %s".
base::Result<std::shared_ptr<SqlDatabase>> OpenSQLiteDatabase(const std::string& path);

// A PostgreSQL database reached with the libpq connection string `conninfo` (key=value
// pairs or a postgresql:// URI), which may hold a password: it never appears in a log
// line or an error. Connections are opened as needed and kept for reuse; one is opened
// here to check the string.
// Errors: "failed to connect to the ACME database: %s".
base::Result<std::shared_ptr<SqlDatabase>> OpenPostgresDatabase(const std::string& conninfo);

}  // namespace morwick::acme
