// The embedded database: one connection behind a mutex (SQLite serialises writers
// anyway), WAL journal so that readers of other processes are not blocked, a busy
// time-out for a second process on the same file.
#include <sqlite3.h>

#include <mutex>

#include "acme/sql_database.h"
#include "acme/store.h"
#include "base/format.h"

namespace morwick::acme {
namespace {

// Each entry takes the schema from the version of its index to the next one. Never
// edit an entry that has shipped: append a new one.
const std::vector<std::string>& SQLiteMigrations() {
  // Built on the first call and returned by reference afterwards. An entry may hold many
  // statements, such as the tables and indexes of the first one, so it needs a runner that
  // executes a whole script, not a single prepared statement.
  static const std::vector<std::string> migrations = {
      R"(
CREATE TABLE nonces (nonce TEXT PRIMARY KEY, expires INTEGER NOT NULL);
CREATE TABLE accounts (
  id TEXT PRIMARY KEY, status TEXT NOT NULL, jwk TEXT NOT NULL,
  thumbprint TEXT NOT NULL UNIQUE, contact TEXT NOT NULL, external_key_id TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE orders (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id), policy TEXT NOT NULL,
  status TEXT NOT NULL, expires INTEGER NOT NULL, identifiers TEXT NOT NULL,
  authorization_ids TEXT NOT NULL, error TEXT NOT NULL, certificate_id TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE INDEX orders_by_account ON orders (account_id, created);
CREATE TABLE authorizations (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, order_id TEXT NOT NULL,
  identifier_type TEXT NOT NULL, identifier_value TEXT NOT NULL, status TEXT NOT NULL,
  expires INTEGER NOT NULL, wildcard INTEGER NOT NULL);
CREATE TABLE challenges (
  id TEXT PRIMARY KEY, authorization_id TEXT NOT NULL REFERENCES authorizations(id),
  type TEXT NOT NULL, status TEXT NOT NULL, token TEXT NOT NULL, validated INTEGER NOT NULL,
  error TEXT NOT NULL);
CREATE INDEX challenges_by_authorization ON challenges (authorization_id);
CREATE TABLE certificates (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, order_id TEXT NOT NULL,
  chain_pem TEXT NOT NULL, created INTEGER NOT NULL);
)",
      R"(
ALTER TABLE certificates ADD COLUMN serial TEXT NOT NULL DEFAULT '';
CREATE INDEX certificates_by_serial ON certificates (serial);
CREATE TABLE revocations (
  serial TEXT PRIMARY KEY, certificate_id TEXT NOT NULL, reason INTEGER NOT NULL,
  revoked INTEGER NOT NULL, not_after INTEGER NOT NULL);
CREATE INDEX revocations_by_expiry ON revocations (not_after);
)",
  };
  return migrations;
}

// Borrows the connection and never closes it. SQLiteDatabase::Run builds one on its stack while it
// holds the mutex, so work must not keep a reference to it after returning.
class SQLiteSession : public SqlSession {
 public:
  explicit SQLiteSession(sqlite3* db) : db_(db) {}

  // Prepares, binds and steps one statement, copying every row into memory. rc carries the state
  // through: a failed prepare or bind skips the loops after it and ends in the one check at the
  // bottom. No tail pointer is passed, so text after the first statement is not run; Script takes
  // several.
  base::Result<SqlResult> Query(std::string_view sql, std::span<const SqlParam> params) override {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    for (size_t i = 0; rc == SQLITE_OK && i < params.size(); ++i) {
      // SQLite numbers parameters from 1, so params[0] goes to index 1.
      const int index = static_cast<int>(i) + 1;
      if (const auto* text = std::get_if<std::string_view>(&params[i])) {
        rc = sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()),
                               SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_int64(stmt, index, std::get<int64_t>(params[i]));
      }
    }
    SqlResult result;
    // The loop is entered with SQLITE_OK from the binds and goes on with SQLITE_ROW. A query with
    // two rows steps three times: row, row, done.
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
      rc = sqlite3_step(stmt);
      if (rc != SQLITE_ROW) break;
      SqlRow row;
      const int count = sqlite3_column_count(stmt);
      for (int column = 0; column < count; ++column) {
        // The text call comes before the byte count because it may convert the value: an integer
        // 42 arrives as "42", and the count then belongs to that text. NULL becomes an empty
        // string, so the caller cannot tell the two apart.
        const unsigned char* text = sqlite3_column_text(stmt, column);
        row.columns.emplace_back(
            text == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(text),
                                          static_cast<size_t>(sqlite3_column_bytes(stmt, column))));
      }
      result.rows.push_back(std::move(row));
    }
    // Reached on success and failure alike, and a no-op on the null statement that a failed
    // prepare leaves. The rows stay valid because their text was copied.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return base::Fail(Failure());
    // This counts the rows of the connection's latest INSERT, UPDATE or DELETE. A SELECT does not
    // reset it, so the number has meaning only after a writing statement.
    result.changed = sqlite3_changes(db_);
    return result;
  }

  base::Status Script(std::string_view sql) override {
    char* message = nullptr;
    // sqlite3_exec needs a terminating zero, which a string_view does not promise.
    const std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // SQLite allocates the message, so it is copied before being freed.
      std::string reason = message != nullptr ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      return base::Fail("database: %s", reason);
    }
    return base::Ok();
  }

 private:
  // The extended code separates a duplicate key from other constraint failures, such as a missing
  // foreign key. Only the duplicate gets the UniqueViolation kind, which callers can test without
  // parsing the message.
  base::Error Failure() const {
    std::string message = base::Sprintf("database: %s", sqlite3_errmsg(db_));
    const int code = sqlite3_extended_errcode(db_);
    if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
      return base::Error::WithKind(std::move(message), UniqueViolation{});
    }
    return base::Error(std::move(message));
  }

  sqlite3* const db_;
};

class SQLiteDatabase : public SqlDatabase {
 public:
  explicit SQLiteDatabase(sqlite3* db) : db_(db) {}
  ~SQLiteDatabase() override { sqlite3_close_v2(db_); }

  // The mutex is held for the whole of work, so statements of other threads cannot slip into its
  // transaction. It is not recursive: work must use its session and never call Run on the same
  // database.
  base::Status Run(const Work& work) override {
    std::lock_guard lock(mu_);
    SQLiteSession session(db_);
    return work(session);
  }

  const std::vector<std::string>& Migrations() const override { return SQLiteMigrations(); }

 protected:
  // Every transaction takes the write lock at once, so that two processes never both
  // read and then fail to upgrade (SQLite's busy time-out does not cover an upgrade).
  std::vector<std::string> Begin(bool) const override { return {"BEGIN IMMEDIATE"}; }

 private:
  std::mutex mu_;
  sqlite3* const db_;
};

}  // namespace

base::Result<std::shared_ptr<SqlDatabase>> OpenSQLiteDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which carries the detailed message and has to be
    // closed.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::Fail("failed to open ACME database %q: %s", path, message);
  }
  // From here the object owns the connection, so the early returns below close it.
  auto database = std::make_shared<SQLiteDatabase>(db);
  sqlite3_busy_timeout(db, 5000);
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    if (auto set = database->Run([&](SqlSession& s) { return s.Script(pragma); }); !set) {
      return base::Fail("failed to open ACME database %q: %s", path, set.error());
    }
  }
  return std::shared_ptr<SqlDatabase>(std::move(database));
}

base::Result<std::shared_ptr<Store>> OpenSQLiteStore(const std::string& path) {
  auto db = OpenSQLiteDatabase(path);
  if (!db) return base::Fail(db.error());
  if (auto migrated = Migrate(**db); !migrated) {
    return base::Fail("failed to migrate ACME database: %s", migrated.error());
  }
  return NewSqlStore(*db);
}

}  // namespace morwick::acme
