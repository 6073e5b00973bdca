// The SQLite store: one connection behind a mutex (SQLite serialises writers anyway),
// WAL journal so readers of other processes are not blocked, a busy time-out for a
// second process on the same file, and bound parameters only.
#include <sqlite3.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "acme/store.h"
#include "base/format.h"

namespace morwick::acme {
namespace {

// Each entry takes the schema from the version of its index to the next one. Never
// edit an entry that has shipped: append a new one.
const std::vector<std::string>& Migrations() {
  // Built on the first call and shared afterwards. The position in the list is the version an
  // entry starts from: entry 0 takes an empty database to version 1. Lists such as contact and
  // identifiers are kept as JSON text in one column.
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
  };
  return migrations;
}

// The NotFound kind lets callers tell an absent row from a database failure without reading the
// message.
base::Error NotFoundError(std::string_view what, std::string_view id) {
  return base::Error::WithKind(base::Sprintf("%s %q not found", what, id), NotFound{});
}

// One prepared statement; finalised at scope end.
class Statement {
 public:
  // A failed prepare is not reported here but kept in rc_. The binds then do nothing and Step or
  // Run returns the error, so a chain of calls needs a single check at its end.
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Both overloads share index_, so parameters are filled from left to right: the first Bind sets
  // parameter 1, the second parameter 2. The order of the calls must match the question marks in
  // the SQL. After the first failure later binds are skipped.
  Statement& Bind(std::string_view text) {
    if (rc_ == SQLITE_OK) {
      // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer need not
      // outlive the call.
      rc_ = sqlite3_bind_text(stmt_, ++index_, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
    }
    return *this;
  }
  Statement& Bind(int64_t value) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, ++index_, value);
    return *this;
  }
  // Runs the statement to its first row; true when there is one.
  base::Result<bool> Step() {
    // Reports an error left by the constructor or a bind before anything is executed.
    if (rc_ != SQLITE_OK) return Failure();
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Keeping the code makes further calls fail at the top instead of running the statement again.
    // The end of the rows is not remembered this way, so loops must stop at the first false.
    rc_ = rc;
    return Failure();
  }
  // For statements whose rows do not matter, such as INSERT, UPDATE and DELETE: whether a row came
  // back is dropped and only failure is passed on.
  base::Status Run() {
    auto stepped = Step();
    if (!stepped) return base::Fail(stepped.error());
    return base::Ok();
  }
  // Columns count from 0, while bound parameters count from 1. Valid only after Step returned
  // true. The text is fetched before its length, since fetching may convert the value, and NULL
  // reads as an empty string.
  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  // The counter belongs to the connection, not to this statement, so read it straight after Run
  // and under the same lock.
  int Changes() const { return sqlite3_changes(db_); }

 private:
  // The message also belongs to the connection, so it must be taken before another statement runs
  // on it.
  std::unexpected<base::Error> Failure() const {
    return std::unexpected(base::Error(base::Sprintf("database: %s", sqlite3_errmsg(db_))));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
  int index_ = 0;
};

// An empty list is stored as [], which satisfies the NOT NULL columns and reads back as an empty
// list.
std::string ListJSON(const std::vector<std::string>& items) { return nlohmann::json(items).dump(); }

std::vector<std::string> ListFromJSON(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value. That is not an array, so
  // the result is an empty list and not an error; elements that are not strings are skipped in the
  // same quiet way.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string IdentifiersJSON(const std::vector<Identifier>& identifiers) {
  // Starting from an explicit array makes an empty input come out as [] and not as null, the state
  // of a default json value.
  nlohmann::json out = nlohmann::json::array();
  for (const Identifier& id : identifiers) out.push_back({{"type", id.type}, {"value", id.value}});
  return out.dump();
}

std::vector<Identifier> IdentifiersFromJSON(const std::string& text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<Identifier> out;
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    // The object test must come first, because value() throws on other types. A missing key yields
    // the null default, which fails the string test, so the lookups below only touch keys that
    // exist.
    if (item.is_object() && item.value("type", nlohmann::json()).is_string() &&
        item.value("value", nlohmann::json()).is_string()) {
      out.push_back({item["type"].get<std::string>(), item["value"].get<std::string>()});
    }
  }
  return out;
}

// The order of these names is a contract: the Bind calls of the INSERT and the column numbers in
// ReadAccount both follow it. A new column has to be added in all three places, along with a
// question mark. The same holds for the lists below and their readers.
constexpr char kAccountColumns[] = "id, status, jwk, thumbprint, contact, external_key_id, created";
constexpr char kOrderColumns[] =
    "id, account_id, policy, status, expires, identifiers, authorization_ids, error, "
    "certificate_id, created";
constexpr char kAuthorizationColumns[] =
    "id, account_id, order_id, identifier_type, identifier_value, status, expires, wildcard";
constexpr char kChallengeColumns[] = "id, authorization_id, type, status, token, validated, error";

// Reads by position in kAccountColumns: column 4 is the contact list as JSON and column 6 the
// creation time. The statement must stand on a row.
Account ReadAccount(const Statement& s) {
  return Account{s.Text(0), s.Text(1), s.Text(2), s.Text(3), ListFromJSON(s.Text(4)),
                 s.Text(5), s.Int(6)};
}
Order ReadOrder(const Statement& s) {
  return Order{s.Text(0),
               s.Text(1),
               s.Text(2),
               s.Text(3),
               s.Int(4),
               IdentifiersFromJSON(s.Text(5)),
               ListFromJSON(s.Text(6)),
               s.Text(7),
               s.Text(8),
               s.Int(9)};
}
// Columns 3 and 4 together form the nested identifier, and the stored integer of column 7 turns
// back into a bool.
Authorization ReadAuthorization(const Statement& s) {
  return Authorization{s.Text(0), s.Text(1), s.Text(2),    {s.Text(3), s.Text(4)},
                       s.Text(5), s.Int(6),  s.Int(7) != 0};
}
Challenge ReadChallenge(const Statement& s) {
  return Challenge{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Int(5), s.Text(6)};
}

// Owns the connection. The public methods of the Store interface take mu_ themselves or leave it
// to QueryAccount or Transition, never both, since std::mutex is not recursive and a second lock
// in the same thread would hang or worse.
class SQLiteStore : public Store {
 public:
  explicit SQLiteStore(sqlite3* db) : db_(db) {}
  ~SQLiteStore() override { sqlite3_close_v2(db_); }

  // Takes no lock: the caller must hold mu_, or be the only user of the store as during opening.
  // It runs every statement in the text, which the migrations rely on, and returns no rows.
  base::Status Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      return base::Fail("database: %s", text);
    }
    return base::Ok();
  }

  // Brings the schema to the newest version, one transaction per migration.
  base::Status Migrate() {
    std::lock_guard lock(mu_);
    if (auto created = Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        !created) {
      return created;
    }
    for (;;) {
      // The write lock is taken before the version is read. If two processes start together, the
      // second waits, then reads the version the first has committed and does not apply the same
      // entry twice.
      if (auto begun = Exec("BEGIN IMMEDIATE"); !begun) return begun;
      int64_t version = 0;
      {
        // MAX over an empty table still gives one row, holding NULL, which Int reads as 0: a new
        // database starts at version 0. The inner scope finalises this SELECT before the schema is
        // changed.
        Statement s(db_, "SELECT MAX(version) FROM schema_version");
        auto row = s.Step();
        if (!row) {
          (void)Exec("ROLLBACK");
          return base::Fail(row.error());
        }
        version = *row ? s.Int(0) : 0;
      }
      const auto& migrations = Migrations();
      // The version is used as an index below, so anything outside 0 to the size of the list has
      // to stop here. Equal to the size is valid and means there is nothing left to do.
      if (version < 0 || version > static_cast<int64_t>(migrations.size())) {
        (void)Exec("ROLLBACK");
        return base::Fail("database schema version %d is newer than this program's %d", version,
                          migrations.size());
      }
      // With one migration, a new database passes twice: the first pass applies entry 0 and
      // records 1, the second finds 1 and leaves here. The COMMIT only ends the transaction opened
      // for reading the version.
      if (version == static_cast<int64_t>(migrations.size())) return Exec("COMMIT");
      auto applied = Exec(migrations[version]);
      if (applied) {
        // Each migration adds a row instead of changing one, which is why the version is read with
        // MAX. The row is part of the same transaction as the schema change, so neither can be
        // kept without the other.
        Statement s(db_, "INSERT INTO schema_version (version) VALUES (?)");
        applied = s.Bind(version + 1).Run();
      }
      // SQLite also rolls back CREATE and ALTER, so an entry that fails halfway leaves the
      // previous version in place. The error returned is that of the migration, not of the
      // ROLLBACK.
      if (!applied) {
        (void)Exec("ROLLBACK");
        return applied;
      }
      if (auto committed = Exec("COMMIT"); !committed) return committed;
    }
  }

  // The nonce is the primary key, so adding one that is already stored fails.
  base::Status AddNonce(std::string_view nonce, int64_t expires) override {
    std::lock_guard lock(mu_);
    return Statement(db_, "INSERT INTO nonces (nonce, expires) VALUES (?, ?)")
        .Bind(nonce)
        .Bind(expires)
        .Run();
  }

  // True once for each stored nonce that has not expired; an unknown, used or expired one gives
  // false and not an error. The sweep has to run first, because the second DELETE does not look at
  // the expiry. With expires 100, a call at 100 still succeeds and one at 101 does not.
  base::Result<bool> ConsumeNonce(std::string_view nonce, int64_t now) override {
    std::lock_guard lock(mu_);
    // Expired nonces go at every use, so the table stays as small as the live ones.
    if (auto swept = Statement(db_, "DELETE FROM nonces WHERE expires < ?").Bind(now).Run();
        !swept) {
      return base::Fail(swept.error());
    }
    Statement s(db_, "DELETE FROM nonces WHERE nonce = ?");
    if (auto ran = s.Bind(nonce).Run(); !ran) return base::Fail(ran.error());
    // Deleting and testing are one step: the count is 1 only for the call that removed the row.
    return s.Changes() == 1;
  }

  base::Status CreateAccount(const Account& a) override {
    std::lock_guard lock(mu_);
    Statement s(db_, base::Sprintf("INSERT INTO accounts (%s) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                   kAccountColumns));
    auto ran = s.Bind(a.id)
                   .Bind(a.status)
                   .Bind(a.jwk)
                   .Bind(a.thumbprint)
                   .Bind(ListJSON(a.contact))
                   .Bind(a.external_key_id)
                   .Bind(a.created)
                   .Run();
    // The thumbprint is the UNIQUE column here, so this code means the key belongs to another
    // account. A repeated id gives the separate primary key code and stays a plain database error.
    // The lock is still held, so no other call on this store can have replaced the code.
    if (!ran && sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) {
      return base::Fail(base::Error::WithKind("account key already in use", Conflict{}));
    }
    return ran;
  }

  base::Result<Account> GetAccount(std::string_view id) override { return QueryAccount("id", id); }
  base::Result<Account> FindAccountByThumbprint(std::string_view thumbprint) override {
    return QueryAccount("thumbprint", thumbprint);
  }

  // Writes status and contact only; the key goes through ChangeAccountKey. An id that matches no
  // row is not an error, as Run does not look at the number of changed rows. The other Update
  // methods behave the same way.
  base::Status UpdateAccount(const Account& a) override {
    std::lock_guard lock(mu_);
    return Statement(db_, "UPDATE accounts SET status = ?, contact = ? WHERE id = ?")
        .Bind(a.status)
        .Bind(ListJSON(a.contact))
        .Bind(a.id)
        .Run();
  }

  base::Status ChangeAccountKey(std::string_view account_id, std::string_view jwk,
                                std::string_view thumbprint) override {
    std::lock_guard lock(mu_);
    // Key and thumbprint change in one UPDATE, so no reader sees one without the other.
    auto ran = Statement(db_, "UPDATE accounts SET jwk = ?, thumbprint = ? WHERE id = ?")
                   .Bind(jwk)
                   .Bind(thumbprint)
                   .Bind(account_id)
                   .Run();
    // The temporary statement is already finalised, but the code is kept on the connection, and
    // mu_ keeps other threads from overwriting it.
    if (!ran && sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) {
      return base::Fail(base::Error::WithKind("account key already in use", Conflict{}));
    }
    return ran;
  }

  // Stores the order with its authorizations and challenges in one transaction, so a failure at
  // any row leaves none of them behind.
  base::Status CreateOrder(const Order& o, const std::vector<Authorization>& authorizations,
                           const std::vector<Challenge>& challenges) override {
    std::lock_guard lock(mu_);
    if (auto begun = Exec("BEGIN IMMEDIATE"); !begun) return begun;
    // The lambda is called on the spot. Its early returns all lead to the single test below that
    // chooses between ROLLBACK and COMMIT, and its statements are finalised by then.
    auto done = [&]() -> base::Status {
      // With foreign keys on, this insert fails when the account does not exist.
      auto ran =
          Statement(db_, base::Sprintf("INSERT INTO orders (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                                       "?, ?)",
                                       kOrderColumns))
              .Bind(o.id)
              .Bind(o.account_id)
              .Bind(o.policy)
              .Bind(o.status)
              .Bind(o.expires)
              .Bind(IdentifiersJSON(o.identifiers))
              .Bind(ListJSON(o.authorization_ids))
              .Bind(o.error)
              .Bind(o.certificate_id)
              .Bind(o.created)
              .Run();
      if (!ran) return ran;
      for (const Authorization& a : authorizations) {
        ran = Statement(db_, base::Sprintf("INSERT INTO authorizations (%s) VALUES (?, ?, ?, ?, ?, "
                                           "?, ?, ?)",
                                           kAuthorizationColumns))
                  .Bind(a.id)
                  .Bind(a.account_id)
                  .Bind(a.order_id)
                  .Bind(a.identifier.type)
                  .Bind(a.identifier.value)
                  .Bind(a.status)
                  .Bind(a.expires)
                  .Bind(static_cast<int64_t>(a.wildcard))
                  .Run();
        if (!ran) return ran;
      }
      // Challenges come after the authorizations because each row references one, and SQLite
      // checks that reference as the insert runs.
      for (const Challenge& c : challenges) {
        ran =
            Statement(db_, base::Sprintf("INSERT INTO challenges (%s) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                         kChallengeColumns))
                .Bind(c.id)
                .Bind(c.authorization_id)
                .Bind(c.type)
                .Bind(c.status)
                .Bind(c.token)
                .Bind(c.validated)
                .Bind(c.error)
                .Run();
        if (!ran) return ran;
      }
      return base::Ok();
    }();
    if (!done) {
      (void)Exec("ROLLBACK");
      return done;
    }
    return Exec("COMMIT");
  }

  base::Result<Order> GetOrder(std::string_view id) override {
    std::lock_guard lock(mu_);
    Statement s(db_, base::Sprintf("SELECT %s FROM orders WHERE id = ?", kOrderColumns));
    auto row = s.Bind(id).Step();
    // Two different outcomes: no result is a database failure, while a result of false means that
    // no row has this id. The other single-row getters follow the same pattern.
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(NotFoundError("order", id));
    return ReadOrder(s);
  }

  // Only status, error and certificate_id are written. Changes to other fields of the order, such
  // as expires or identifiers, are not saved by this call.
  base::Status UpdateOrder(const Order& o) override {
    std::lock_guard lock(mu_);
    return Statement(db_,
                     "UPDATE orders SET status = ?, error = ?, certificate_id = ? WHERE id = ?")
        .Bind(o.status)
        .Bind(o.error)
        .Bind(o.certificate_id)
        .Bind(o.id)
        .Run();
  }

  // Unlike UpdateOrder, this changes the status only if it still equals from. Transition takes the
  // lock, so it must not be taken here.
  base::Result<bool> TransitionOrder(std::string_view id, std::string_view from,
                                     std::string_view to) override {
    return Transition("orders", id, from, to);
  }

  base::Result<std::vector<std::string>> ListOrders(std::string_view account_id) override {
    std::lock_guard lock(mu_);
    // Orders created at the same time are sorted by rowid, which gives them a stable order, that
    // of insertion.
    Statement s(db_, "SELECT id FROM orders WHERE account_id = ? ORDER BY created, rowid");
    s.Bind(account_id);
    std::vector<std::string> ids;
    for (;;) {
      auto row = s.Step();
      if (!row) return base::Fail(row.error());
      // An account without orders, or an unknown one, gives an empty list and not an error.
      if (!*row) return ids;
      ids.push_back(s.Text(0));
    }
  }

  base::Result<int64_t> CountOrdersSince(std::string_view account_id, int64_t since) override {
    std::lock_guard lock(mu_);
    // The bound is inclusive: for orders created at 100, 200 and 300, since 200 counts two. COUNT
    // gives a row even when nothing matches, and that row holds 0.
    Statement s(db_, "SELECT COUNT(*) FROM orders WHERE account_id = ? AND created >= ?");
    auto row = s.Bind(account_id).Bind(since).Step();
    if (!row) return base::Fail(row.error());
    return *row ? s.Int(0) : 0;
  }

  base::Result<Authorization> GetAuthorization(std::string_view id) override {
    std::lock_guard lock(mu_);
    Statement s(db_,
                base::Sprintf("SELECT %s FROM authorizations WHERE id = ?", kAuthorizationColumns));
    auto row = s.Bind(id).Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(NotFoundError("authorization", id));
    return ReadAuthorization(s);
  }

  // The status is the only column saved; identifier, expiry and wildcard stay as CreateOrder wrote
  // them.
  base::Status UpdateAuthorization(const Authorization& a) override {
    std::lock_guard lock(mu_);
    return Statement(db_, "UPDATE authorizations SET status = ? WHERE id = ?")
        .Bind(a.status)
        .Bind(a.id)
        .Run();
  }

  base::Result<std::vector<Challenge>> ListChallenges(std::string_view authorization_id) override {
    std::lock_guard lock(mu_);
    // Ordering by rowid returns the challenges in the order in which CreateOrder inserted them. An
    // unknown authorization gives an empty list.
    Statement s(db_, base::Sprintf("SELECT %s FROM challenges WHERE authorization_id = ? ORDER BY "
                                   "rowid",
                                   kChallengeColumns));
    s.Bind(authorization_id);
    std::vector<Challenge> out;
    for (;;) {
      auto row = s.Step();
      if (!row) return base::Fail(row.error());
      if (!*row) return out;
      out.push_back(ReadChallenge(s));
    }
  }

  base::Result<Challenge> GetChallenge(std::string_view id) override {
    std::lock_guard lock(mu_);
    Statement s(db_, base::Sprintf("SELECT %s FROM challenges WHERE id = ?", kChallengeColumns));
    auto row = s.Bind(id).Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(NotFoundError("challenge", id));
    return ReadChallenge(s);
  }

  // Looks across all accounts. The ids are collected before returning, so the lock is free again
  // when the caller goes through them and can call GetChallenge or TransitionChallenge for each.
  base::Result<std::vector<std::string>> ListChallengeIDs(std::string_view status) override {
    std::lock_guard lock(mu_);
    Statement s(db_, "SELECT id FROM challenges WHERE status = ? ORDER BY rowid");
    s.Bind(status);
    std::vector<std::string> ids;
    for (;;) {
      auto row = s.Step();
      if (!row) return base::Fail(row.error());
      if (!*row) return ids;
      ids.push_back(s.Text(0));
    }
  }

  // Overwrites the status whatever it was before. Where two callers may compete for a challenge,
  // TransitionChallenge is the call that decides between them.
  base::Status UpdateChallenge(const Challenge& c) override {
    std::lock_guard lock(mu_);
    return Statement(db_, "UPDATE challenges SET status = ?, validated = ?, error = ? WHERE id = ?")
        .Bind(c.status)
        .Bind(c.validated)
        .Bind(c.error)
        .Bind(c.id)
        .Run();
  }

  base::Result<bool> TransitionChallenge(std::string_view id, std::string_view from,
                                         std::string_view to) override {
    return Transition("challenges", id, from, to);
  }

  // The certificates table has no foreign keys, so the database does not check that the account
  // and the order exist. A repeated id fails on the primary key.
  base::Status AddCertificate(const IssuedCertificate& c) override {
    std::lock_guard lock(mu_);
    return Statement(db_,
                     "INSERT INTO certificates (id, account_id, order_id, chain_pem, created) "
                     "VALUES (?, ?, ?, ?, ?)")
        .Bind(c.id)
        .Bind(c.account_id)
        .Bind(c.order_id)
        .Bind(c.chain_pem)
        .Bind(c.created)
        .Run();
  }

  base::Result<IssuedCertificate> GetCertificate(std::string_view id) override {
    std::lock_guard lock(mu_);
    Statement s(
        db_, "SELECT id, account_id, order_id, chain_pem, created FROM certificates WHERE id = ?");
    auto row = s.Bind(id).Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(NotFoundError("certificate", id));
    // The fields are filled by position, so this line must follow the column order of the SELECT
    // above.
    return IssuedCertificate{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4)};
  }

 private:
  // Shared by the lookups by id and by thumbprint, and takes the lock for both. A column name
  // cannot be a bound parameter, so it is formatted into the SQL, while the value is bound.
  base::Result<Account> QueryAccount(std::string_view column, std::string_view value) {
    std::lock_guard lock(mu_);
    // `column` is one of two literals of this file, never input.
    Statement s(db_,
                base::Sprintf("SELECT %s FROM accounts WHERE %s = ?", kAccountColumns, column));
    auto row = s.Bind(value).Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(NotFoundError("account", value));
    return ReadAccount(s);
  }

  // Compares and sets in a single UPDATE, so when two callers try to move the same row out of the
  // same status, one gets true and the other false. False does not say why: the id may be unknown
  // or the status may differ from from.
  base::Result<bool> Transition(std::string_view table, std::string_view id, std::string_view from,
                                std::string_view to) {
    std::lock_guard lock(mu_);
    // `table` is one of two literals of this file, never input.
    Statement s(db_, base::Sprintf("UPDATE %s SET status = ? WHERE id = ? AND status = ?", table));
    // The binds follow the SQL and not the parameter list: the new status first, then the id, then
    // the expected status.
    if (auto ran = s.Bind(to).Bind(id).Bind(from).Run(); !ran) return base::Fail(ran.error());
    return s.Changes() == 1;
  }

  // Guards more than single calls: the open transaction, the last error and the change count are
  // all state of the one connection, so each method holds the lock until it has read them.
  std::mutex mu_;
  sqlite3* const db_;
};

}  // namespace

// The version a fully migrated database reports, equal to the number of entries: 1 for a list of
// one.
int SQLiteSchemaVersion() { return static_cast<int>(Migrations().size()); }

base::Result<std::shared_ptr<Store>> OpenSQLiteStore(const std::string& path) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own lock on the connection, so threads are kept apart
  // by mu_ alone.
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A handle may exist even though the open failed. It is asked for its message first and closed
    // afterwards; without one, the text comes from the result code.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::Fail("failed to open ACME database %q: %s", path, message);
  }
  auto store = std::make_shared<SQLiteStore>(db);
  sqlite3_busy_timeout(db, 5000);
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    // Exec is called without the lock, which is fine only because no other thread has the store
    // yet. Foreign keys must be switched on here at each open, outside a transaction, or the
    // REFERENCES clauses are not enforced.
    if (auto set = store->Exec(pragma); !set) {
      return base::Fail("failed to open ACME database %q: %s", path, set.error());
    }
  }
  // The store is handed out only after this succeeds, so its methods can rely on the tables being
  // there.
  if (auto migrated = store->Migrate(); !migrated) {
    return base::Fail("failed to migrate ACME database: %s", migrated.error());
  }
  return std::shared_ptr<Store>(std::move(store));
}

}  // namespace morwick::acme
