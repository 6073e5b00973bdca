// The shared database on a PostgreSQL server (libpq): a pool of connections opened as
// needed, statements with `?` placeholders sent as `$n` with their values bound apart
// from the text, and migrations serialised across replicas by an advisory lock.
#include <libpq-fe.h>

#include <memory>
#include <mutex>

#include "acme/sql_database.h"
#include "acme/store.h"
#include "base/format.h"

namespace morwick::acme {
namespace {

// Each entry takes the schema from the version of its index to the next one. Never
// edit an entry that has shipped: append a new one. `rowid` is declared where the
// store orders by insertion (SQLite has it implicitly).
const std::vector<std::string>& PostgresMigrations() {
  static const std::vector<std::string> migrations = {
      R"(
CREATE TABLE nonces (nonce TEXT PRIMARY KEY, expires BIGINT NOT NULL);
CREATE TABLE accounts (
  id TEXT PRIMARY KEY, status TEXT NOT NULL, jwk TEXT NOT NULL,
  thumbprint TEXT NOT NULL UNIQUE, contact TEXT NOT NULL, external_key_id TEXT NOT NULL,
  created BIGINT NOT NULL);
CREATE TABLE orders (
  rowid BIGINT GENERATED ALWAYS AS IDENTITY,
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id), policy TEXT NOT NULL,
  status TEXT NOT NULL, expires BIGINT NOT NULL, identifiers TEXT NOT NULL,
  authorization_ids TEXT NOT NULL, error TEXT NOT NULL, certificate_id TEXT NOT NULL,
  created BIGINT NOT NULL);
CREATE INDEX orders_by_account ON orders (account_id, created);
CREATE TABLE authorizations (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, order_id TEXT NOT NULL,
  identifier_type TEXT NOT NULL, identifier_value TEXT NOT NULL, status TEXT NOT NULL,
  expires BIGINT NOT NULL, wildcard BIGINT NOT NULL);
CREATE TABLE challenges (
  rowid BIGINT GENERATED ALWAYS AS IDENTITY,
  id TEXT PRIMARY KEY, authorization_id TEXT NOT NULL REFERENCES authorizations(id),
  type TEXT NOT NULL, status TEXT NOT NULL, token TEXT NOT NULL, validated BIGINT NOT NULL,
  error TEXT NOT NULL);
CREATE INDEX challenges_by_authorization ON challenges (authorization_id);
CREATE INDEX challenges_by_status ON challenges (status);
CREATE TABLE certificates (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, order_id TEXT NOT NULL,
  chain_pem TEXT NOT NULL, created BIGINT NOT NULL);
)",
      R"(
ALTER TABLE certificates ADD COLUMN serial TEXT NOT NULL DEFAULT '';
CREATE INDEX certificates_by_serial ON certificates (serial);
CREATE TABLE revocations (
  serial TEXT PRIMARY KEY, certificate_id TEXT NOT NULL, reason BIGINT NOT NULL,
  revoked BIGINT NOT NULL, not_after BIGINT NOT NULL);
CREATE INDEX revocations_by_expiry ON revocations (not_after);
)",
  };
  return migrations;
}

// The advisory lock that migrations hold ("morwickA" in ASCII).
constexpr int64_t kMigrationLock = 0x6d6f727769636b41;

// `sql` with its `?` placeholders numbered as PostgreSQL wants them ($1, $2, ...).
// The store's statements hold no quoted `?`.
std::string Numbered(std::string_view sql) {
  std::string out;
  int next = 0;
  for (char c : sql) {
    if (c == '?') {
      out += base::Sprintf("$%d", ++next);
    } else {
      out += c;
    }
  }
  return out;
}

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnectionDeleter {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using ConnectionPtr = std::unique_ptr<PGconn, ConnectionDeleter>;

// libpq's last error line; it holds no password (libpq never repeats one).
std::string LastError(PGconn* connection) {
  std::string message = PQerrorMessage(connection);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

class PostgresSession : public SqlSession {
 public:
  explicit PostgresSession(PGconn* connection) : connection_(connection) {}

  base::Result<SqlResult> Query(std::string_view sql, std::span<const SqlParam> params) override {
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const SqlParam& param : params) {
      if (const auto* text = std::get_if<std::string_view>(&param)) {
        texts.emplace_back(*text);
      } else {
        texts.push_back(std::to_string(std::get<int64_t>(param)));
      }
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const std::string& text : texts) {
      values.push_back(text.c_str());
      lengths.push_back(static_cast<int>(text.size()));
    }
    ResultPtr result(PQexecParams(connection_, Numbered(sql).c_str(),
                                  static_cast<int>(texts.size()), nullptr, values.data(),
                                  lengths.data(), nullptr, 0));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return base::Fail(Failure(result.get()));
    }
    SqlResult out;
    const int rows = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    for (int r = 0; r < rows; ++r) {
      SqlRow row;
      for (int c = 0; c < columns; ++c) {
        row.columns.emplace_back(PQgetvalue(result.get(), r, c),
                                 static_cast<size_t>(PQgetlength(result.get(), r, c)));
      }
      out.rows.push_back(std::move(row));
    }
    const char* changed = PQcmdTuples(result.get());
    out.changed = changed[0] == '\0' ? 0 : std::stoll(changed);
    return out;
  }

  base::Status Script(std::string_view sql) override {
    ResultPtr result(PQexec(connection_, std::string(sql).c_str()));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return base::Fail(Failure(result.get()));
    }
    return base::Ok();
  }

 private:
  base::Error Failure(const PGresult* result) const {
    std::string message = result != nullptr ? PQresultErrorMessage(result) : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
      message.pop_back();
    }
    if (message.empty()) message = LastError(connection_);
    message = base::Sprintf("database: %s", message);
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    // 23505: unique_violation.
    if (state != nullptr && std::string_view(state) == "23505") {
      return base::Error::WithKind(std::move(message), UniqueViolation{});
    }
    return base::Error(std::move(message));
  }

  PGconn* const connection_;
};

// Drops the notices the server sends (such as "relation already exists, skipping").
void IgnoreNotice(void*, const char*) {}

class PostgresDatabase : public SqlDatabase {
 public:
  explicit PostgresDatabase(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  base::Status Run(const Work& work) override {
    auto connection = Acquire();
    if (!connection) return base::Fail(connection.error());
    PostgresSession session(connection->get());
    base::Status done = work(session);
    Release(std::move(*connection));
    return done;
  }

  const std::vector<std::string>& Migrations() const override { return PostgresMigrations(); }

  // A new connection. Errors: "failed to connect to the ACME database: %s".
  base::Result<ConnectionPtr> Connect() const {
    ConnectionPtr connection(PQconnectdb(conninfo_.c_str()));
    if (connection == nullptr) {
      return base::Fail("failed to connect to the ACME database: %s", "out of memory");
    }
    if (PQstatus(connection.get()) != CONNECTION_OK) {
      return base::Fail("failed to connect to the ACME database: %s", LastError(connection.get()));
    }
    PQsetNoticeProcessor(connection.get(), IgnoreNotice, nullptr);
    return connection;
  }

 protected:
  std::vector<std::string> Begin(bool exclusive) const override {
    if (!exclusive) return {"BEGIN"};
    // Held until the transaction ends, by whichever replica takes it first.
    return {"BEGIN", base::Sprintf("SELECT pg_advisory_xact_lock(%d)", kMigrationLock)};
  }

 private:
  // Idle connections kept beyond this number are closed.
  static constexpr size_t kMaxIdle = 8;

  base::Result<ConnectionPtr> Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        ConnectionPtr connection = std::move(idle_.back());
        idle_.pop_back();
        return connection;
      }
    }
    return Connect();
  }

  // Keeps a healthy connection outside a transaction for the next Run; a broken one
  // is closed, and the next Run connects again.
  void Release(ConnectionPtr connection) {
    if (PQstatus(connection.get()) != CONNECTION_OK ||
        PQtransactionStatus(connection.get()) != PQTRANS_IDLE) {
      return;
    }
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
  }

  const std::string conninfo_;
  std::mutex mu_;
  std::vector<ConnectionPtr> idle_;  // GUARDED_BY(mu_)
};

}  // namespace

base::Result<std::shared_ptr<SqlDatabase>> OpenPostgresDatabase(const std::string& conninfo) {
  // The string's own errors would quote it, password and all: name none of it.
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (options == nullptr) {
    PQfreemem(parse_error);
    return base::Fail("failed to connect to the ACME database: %s",
                      "the connection string does not parse");
  }
  PQconninfoFree(options);
  auto database = std::make_shared<PostgresDatabase>(conninfo);
  auto connection = database->Connect();
  if (!connection) return base::Fail(connection.error());
  return std::shared_ptr<SqlDatabase>(std::move(database));
}

base::Result<std::shared_ptr<Store>> OpenPostgresStore(const std::string& conninfo) {
  auto db = OpenPostgresDatabase(conninfo);
  if (!db) return base::Fail(db.error());
  if (auto migrated = Migrate(**db); !migrated) {
    return base::Fail("failed to migrate ACME database: %s", migrated.error());
  }
  return NewSqlStore(*db);
}

}  // namespace morwick::acme
