// The store over an SQL database: the same statements, with bound parameters only, on
// the embedded SQLite file and on a shared PostgreSQL server. Lists (contacts,
// identifiers, authorization ids) are kept as JSON text.
#include <nlohmann/json.hpp>

#include "acme/sql_database.h"
#include "acme/store.h"
#include "base/format.h"

namespace morwick::acme {
namespace {

// The kind NotFound lets a caller tell a missing record from a database failure without reading
// the message.
base::Error NotFoundError(std::string_view what, std::string_view id) {
  return base::Error::WithKind(base::Sprintf("%s %q not found", what, id), NotFound{});
}

// An empty list becomes "[]", not empty text. The dump throws on a string that is not valid UTF-8.
std::string ListJSON(const std::vector<std::string>& items) { return nlohmann::json(items).dump(); }

// The inverse of ListJSON. With exceptions turned off, text that does not parse gives a discarded
// value, which is not an array, so empty or damaged text reads as an empty list. Items that are
// not strings are skipped.
std::vector<std::string> ListFromJSON(const std::string& text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// One object per identifier, in order: a dns identifier for a.example becomes
// [{"type":"dns","value":"a.example"}]. The two key names must match those that
// IdentifiersFromJSON looks up, or stored identifiers would be dropped on reading.
std::string IdentifiersJSON(const std::vector<Identifier>& identifiers) {
  nlohmann::json out = nlohmann::json::array();
  for (const Identifier& id : identifiers) out.push_back({{"type", id.type}, {"value", id.value}});
  return out.dump();
}

std::vector<Identifier> IdentifiersFromJSON(const std::string& text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<Identifier> out;
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    // The is_object test must come first, because value() throws on anything else. A missing key
    // yields the null default, which is not a string, so an incomplete item is skipped and not
    // half filled.
    if (item.is_object() && item.value("type", nlohmann::json()).is_string() &&
        item.value("value", nlohmann::json()).is_string()) {
      out.push_back({item["type"].get<std::string>(), item["value"].get<std::string>()});
    }
  }
  return out;
}

// The column lists serve both the INSERT and the SELECT statements, and the Read functions below
// pick columns by position. A change of order or length here must be matched in the reader's
// indices, in the number of placeholders and in the order of the bound values.
constexpr char kAccountColumns[] = "id, status, jwk, thumbprint, contact, external_key_id, created";
constexpr char kOrderColumns[] =
    "id, account_id, policy, status, expires, identifiers, authorization_ids, error, "
    "certificate_id, created";
constexpr char kAuthorizationColumns[] =
    "id, account_id, order_id, identifier_type, identifier_value, status, expires, wildcard";
constexpr char kChallengeColumns[] = "id, authorization_id, type, status, token, validated, error";
constexpr char kCertificateColumns[] = "id, account_id, order_id, chain_pem, created, serial";
constexpr char kRevocationColumns[] = "serial, certificate_id, reason, revoked, not_after";

// The indices follow kAccountColumns, and the values fill the members of Account in declaration
// order, so reordering either one silently mixes up text fields.
Account ReadAccount(const SqlRow& r) {
  return Account{r.Text(0), r.Text(1), r.Text(2), r.Text(3), ListFromJSON(r.Text(4)),
                 r.Text(5), r.Int(6)};
}
// The indices follow kOrderColumns. Columns 5 and 6 hold JSON text and are parsed back into lists;
// a NULL error or certificate id reads as empty text.
Order ReadOrder(const SqlRow& r) {
  return Order{r.Text(0),
               r.Text(1),
               r.Text(2),
               r.Text(3),
               r.Int(4),
               IdentifiersFromJSON(r.Text(5)),
               ListFromJSON(r.Text(6)),
               r.Text(7),
               r.Text(8),
               r.Int(9)};
}
// Columns 3 and 4 together form the one nested identifier. The wildcard flag is stored as the
// integer 0 or 1, and any nonzero value reads as true.
Authorization ReadAuthorization(const SqlRow& r) {
  return Authorization{r.Text(0), r.Text(1), r.Text(2),    {r.Text(3), r.Text(4)},
                       r.Text(5), r.Int(6),  r.Int(7) != 0};
}
// A NULL in the validated column reads as 0, because Int gives 0 for empty text.
Challenge ReadChallenge(const SqlRow& r) {
  return Challenge{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5), r.Text(6)};
}
IssuedCertificate ReadCertificate(const SqlRow& r) {
  return IssuedCertificate{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Text(5)};
}
Revocation ReadRevocation(const SqlRow& r) {
  return Revocation{r.Text(0), r.Text(1), r.Int(2), r.Int(3), r.Int(4)};
}

// Shared by CreateAccount and ChangeAccountKey, so that both report a key already taken with the
// same kind, Conflict.
base::Error AccountKeyConflict() {
  return base::Error::WithKind("account key already in use", Conflict{});
}

// Holds no state but the database handle, so concurrent calls meet only in the database.
// CreateOrder is the one method that opens a transaction; the others run single statements that
// commit on their own, and a caller combining several of them gets no atomicity across the calls.
class SqlStore : public Store {
 public:
  explicit SqlStore(std::shared_ptr<SqlDatabase> db) : db_(std::move(db)) {}

  base::Status AddNonce(std::string_view nonce, int64_t expires) override {
    return Exec("INSERT INTO nonces (nonce, expires) VALUES (?, ?)", {nonce, expires});
  }

  base::Result<bool> ConsumeNonce(std::string_view nonce, int64_t now) override {
    // Expired nonces go at every use, so the table stays as small as the live ones.
    if (auto swept = Exec("DELETE FROM nonces WHERE expires < ?", {now}); !swept) {
      return base::Fail(swept.error());
    }
    // Deleting the row is both the lookup and the consumption. When two requests present the same
    // nonce, one of them removes the row and sees a count of 1; the other finds nothing, sees 0
    // and gets false. A SELECT followed by a DELETE would let both pass.
    auto deleted = Query("DELETE FROM nonces WHERE nonce = ?", {nonce});
    if (!deleted) return base::Fail(deleted.error());
    return deleted->changed == 1;
  }

  base::Status CreateAccount(const Account& a) override {
    // A bound text parameter is a view, not a copy, so the JSON text must live until the statement
    // has run.
    const std::string contact = ListJSON(a.contact);
    auto ran = Exec(
        base::Sprintf("INSERT INTO accounts (%s) VALUES (?, ?, ?, ?, ?, ?, ?)", kAccountColumns),
        {a.id, a.status, a.jwk, a.thumbprint, contact, a.external_key_id, a.created});
    // There is no lookup beforehand: the insert relies on the schema's unique constraint to detect
    // a key in use, which leaves no gap between check and insert. Other errors pass through
    // unchanged.
    if (!ran && ran.error().Is<UniqueViolation>()) return base::Fail(AccountKeyConflict());
    return ran;
  }

  base::Result<Account> GetAccount(std::string_view id) override {
    return One<Account>("account",
                        base::Sprintf("SELECT %s FROM accounts WHERE id = ?", kAccountColumns), id,
                        ReadAccount);
  }

  base::Result<Account> FindAccountByThumbprint(std::string_view thumbprint) override {
    return One<Account>(
        "account", base::Sprintf("SELECT %s FROM accounts WHERE thumbprint = ?", kAccountColumns),
        thumbprint, ReadAccount);
  }

  // Writes only the status and the contacts. The key and its thumbprint change through
  // ChangeAccountKey, and differences in the other fields of `a` are ignored.
  base::Status UpdateAccount(const Account& a) override {
    const std::string contact = ListJSON(a.contact);
    return Exec("UPDATE accounts SET status = ?, contact = ? WHERE id = ?",
                {a.status, contact, a.id});
  }

  base::Status ChangeAccountKey(std::string_view account_id, std::string_view jwk,
                                std::string_view thumbprint) override {
    // Both columns change in one statement, so no reader sees a new key beside the old thumbprint,
    // by which FindAccountByThumbprint looks accounts up.
    auto ran = Exec("UPDATE accounts SET jwk = ?, thumbprint = ? WHERE id = ?",
                    {jwk, thumbprint, account_id});
    if (!ran && ran.error().Is<UniqueViolation>()) return base::Fail(AccountKeyConflict());
    return ran;
  }

  base::Status CreateOrder(const Order& o, const std::vector<Authorization>& authorizations,
                           const std::vector<Challenge>& challenges) override {
    // The order, its authorizations and its challenges are committed together: a failure at any
    // insert returns its error, and Transaction rolls back the rows already written. Without this,
    // a reader could find an order whose authorization ids lead nowhere.
    return db_->Transaction([&](SqlSession& session) -> base::Status {
      // These must be named variables. The parameter array below keeps only views, which would
      // dangle if they pointed at temporaries gone by the time the query runs.
      const std::string identifiers = IdentifiersJSON(o.identifiers);
      const std::string authorization_ids = ListJSON(o.authorization_ids);
      // The values stand in the order of kOrderColumns, since placeholders are bound by position.
      const SqlParam order[] = {
          o.id,        o.account_id,      o.policy, o.status,         o.expires,
          identifiers, authorization_ids, o.error,  o.certificate_id, o.created};
      if (auto ran = session.Query(
              base::Sprintf("INSERT INTO orders (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            kOrderColumns),
              order);
          !ran) {
        return base::Fail(ran.error());
      }
      for (const Authorization& a : authorizations) {
        const SqlParam row[] = {a.id,
                                a.account_id,
                                a.order_id,
                                a.identifier.type,
                                a.identifier.value,
                                a.status,
                                a.expires,
                                static_cast<int64_t>(a.wildcard)};
        if (auto ran = session.Query(base::Sprintf("INSERT INTO authorizations (%s) VALUES (?, ?, "
                                                   "?, ?, ?, ?, ?, ?)",
                                                   kAuthorizationColumns),
                                     row);
            !ran) {
          return base::Fail(ran.error());
        }
      }
      // Challenges go in one by one in the caller's order, which ListChallenges later reproduces
      // by sorting on rowid.
      for (const Challenge& c : challenges) {
        const SqlParam row[] = {c.id,    c.authorization_id, c.type, c.status,
                                c.token, c.validated,        c.error};
        if (auto ran = session.Query(
                base::Sprintf("INSERT INTO challenges (%s) VALUES (?, ?, ?, ?, ?, ?, ?)",
                              kChallengeColumns),
                row);
            !ran) {
          return base::Fail(ran.error());
        }
      }
      return base::Ok();
    });
  }

  base::Result<Order> GetOrder(std::string_view id) override {
    return One<Order>("order", base::Sprintf("SELECT %s FROM orders WHERE id = ?", kOrderColumns),
                      id, ReadOrder);
  }

  // Overwrites the status whatever it is now, so the last writer wins. A step that only one of
  // several concurrent callers may take belongs in TransitionOrder. Account, policy, expiry and
  // identifiers stay as created.
  base::Status UpdateOrder(const Order& o) override {
    return Exec("UPDATE orders SET status = ?, error = ?, certificate_id = ? WHERE id = ?",
                {o.status, o.error, o.certificate_id, o.id});
  }

  base::Result<bool> TransitionOrder(std::string_view id, std::string_view from,
                                     std::string_view to) override {
    // Succeeds only from the status `from`. If two requests both try to move an order from "ready"
    // to "processing", the first gets true and the second, finding no row still "ready", gets
    // false without an error.
    return Transition("UPDATE orders SET status = ? WHERE id = ? AND status = ?", id, from, to);
  }

  // Insertion order is `rowid`: SQLite's implicit one, a declared column on PostgreSQL.
  base::Result<std::vector<std::string>> ListOrders(std::string_view account_id) override {
    // Orders with the same creation time keep their insertion order through rowid, so repeated
    // listings agree.
    return Ids("SELECT id FROM orders WHERE account_id = ? ORDER BY created, rowid", account_id);
  }

  base::Result<int64_t> CountOrdersSince(std::string_view account_id, int64_t since) override {
    // The bound is inclusive: with `since` at 1000, an order created at 1000 counts and one
    // created at 999 does not. Orders count whatever their status.
    auto result = Query("SELECT COUNT(*) FROM orders WHERE account_id = ? AND created >= ?",
                        {account_id, since});
    if (!result) return base::Fail(result.error());
    return result->rows.empty() ? 0 : result->rows[0].Int(0);
  }

  base::Result<Authorization> GetAuthorization(std::string_view id) override {
    return One<Authorization>(
        "authorization",
        base::Sprintf("SELECT %s FROM authorizations WHERE id = ?", kAuthorizationColumns), id,
        ReadAuthorization);
  }

  // Only the status is written; the expiry and the identifier stay as CreateOrder stored them.
  base::Status UpdateAuthorization(const Authorization& a) override {
    return Exec("UPDATE authorizations SET status = ? WHERE id = ?", {a.status, a.id});
  }

  base::Result<std::vector<Challenge>> ListChallenges(std::string_view authorization_id) override {
    auto result = Query(base::Sprintf("SELECT %s FROM challenges WHERE authorization_id = ? "
                                      "ORDER BY rowid",
                                      kChallengeColumns),
                        {authorization_id});
    // An authorization id without challenges gives an empty list, not NotFound.
    if (!result) return base::Fail(result.error());
    std::vector<Challenge> out;
    for (const SqlRow& row : result->rows) out.push_back(ReadChallenge(row));
    return out;
  }

  base::Result<Challenge> GetChallenge(std::string_view id) override {
    return One<Challenge>(
        "challenge", base::Sprintf("SELECT %s FROM challenges WHERE id = ?", kChallengeColumns), id,
        ReadChallenge);
  }

  base::Result<std::vector<std::string>> ListChallengeIDs(std::string_view status) override {
    return Ids("SELECT id FROM challenges WHERE status = ? ORDER BY rowid", status);
  }

  // The type and the token are left alone. The status is written without regard to its present
  // value, unlike in TransitionChallenge.
  base::Status UpdateChallenge(const Challenge& c) override {
    return Exec("UPDATE challenges SET status = ?, validated = ?, error = ? WHERE id = ?",
                {c.status, c.validated, c.error, c.id});
  }

  base::Result<bool> TransitionChallenge(std::string_view id, std::string_view from,
                                         std::string_view to) override {
    return Transition("UPDATE challenges SET status = ? WHERE id = ? AND status = ?", id, from, to);
  }

  base::Status AddCertificate(const IssuedCertificate& c) override {
    return Exec(base::Sprintf("INSERT INTO certificates (%s) VALUES (?, ?, ?, ?, ?, ?)",
                              kCertificateColumns),
                {c.id, c.account_id, c.order_id, c.chain_pem, c.created, c.serial});
  }

  base::Result<IssuedCertificate> GetCertificate(std::string_view id) override {
    return One<IssuedCertificate>(
        "certificate",
        base::Sprintf("SELECT %s FROM certificates WHERE id = ?", kCertificateColumns), id,
        ReadCertificate);
  }

  base::Result<IssuedCertificate> FindCertificateBySerial(std::string_view serial) override {
    // An empty serial would match a certificate stored with an empty one, so it is answered as not
    // found before any query.
    if (serial.empty()) return base::Fail(NotFoundError("certificate with serial", serial));
    return One<IssuedCertificate>(
        "certificate with serial",
        base::Sprintf("SELECT %s FROM certificates WHERE serial = ?", kCertificateColumns), serial,
        ReadCertificate);
  }

  base::Status AddRevocation(const Revocation& r) override {
    auto ran = Exec(
        base::Sprintf("INSERT INTO revocations (%s) VALUES (?, ?, ?, ?, ?)", kRevocationColumns),
        {r.serial, r.certificate_id, r.reason, r.revoked, r.not_after});
    // The serial is taken as already revoked when the insert breaks a unique constraint. The
    // existing row is not touched, so the first reason and time of revocation stand.
    if (!ran && ran.error().Is<UniqueViolation>()) {
      return base::Fail(base::Error::WithKind("certificate already revoked", Conflict{}));
    }
    return ran;
  }

  base::Result<std::vector<Revocation>> ListRevocations(int64_t now) override {
    // Revocations of certificates that have expired are filtered out but not deleted. With `now`
    // at 500, one whose not_after is 500 is still listed and one at 499 is not.
    auto result = Query(base::Sprintf("SELECT %s FROM revocations WHERE not_after >= ? "
                                      "ORDER BY serial",
                                      kRevocationColumns),
                        {now});
    if (!result) return base::Fail(result.error());
    std::vector<Revocation> out;
    for (const SqlRow& row : result->rows) out.push_back(ReadRevocation(row));
    return out;
  }

 private:
  // One statement on a connection of its own.
  base::Result<SqlResult> Query(std::string_view sql, std::initializer_list<SqlParam> params) {
    // Work can return only a status, so the rows leave the lambda through this variable. It is
    // read only after Run has succeeded.
    SqlResult result;
    auto ran = db_->Run([&](SqlSession& session) -> base::Status {
      auto queried = session.Query(sql, std::span<const SqlParam>(params.begin(), params.size()));
      if (!queried) return base::Fail(queried.error());
      result = std::move(*queried);
      return base::Ok();
    });
    if (!ran) return base::Fail(ran.error());
    return result;
  }

  // Drops the row count, so an UPDATE that matches no row, as for an unknown id, still returns Ok.
  // Use Query where the count matters.
  base::Status Exec(std::string_view sql, std::initializer_list<SqlParam> params) {
    auto result = Query(sql, params);
    if (!result) return base::Fail(result.error());
    return base::Ok();
  }

  // The record that `sql` selects by the key `id`; NotFound when there is none.
  template <class T>
  base::Result<T> One(std::string_view what, const std::string& sql, std::string_view id,
                      T (*read)(const SqlRow&)) {
    auto result = Query(sql, {id});
    if (!result) return base::Fail(result.error());
    if (result->rows.empty()) return base::Fail(NotFoundError(what, id));
    // `read` must be the reader whose indices fit the columns that `sql` selects; the compiler
    // checks only the record type. Rows after the first are ignored.
    return read(result->rows[0]);
  }

  // `sql` must take one parameter and select the id as its first column. No match gives an empty
  // list.
  base::Result<std::vector<std::string>> Ids(std::string_view sql, std::string_view key) {
    auto result = Query(sql, {key});
    if (!result) return base::Fail(result.error());
    std::vector<std::string> ids;
    for (const SqlRow& row : result->rows) ids.push_back(row.Text(0));
    return ids;
  }

  base::Result<bool> Transition(std::string_view sql, std::string_view id, std::string_view from,
                                std::string_view to) {
    // Values are bound in the order of the placeholders: the new status, the id, then the expected
    // status. This differs from the order of the arguments, and swapping `to` and `from` would
    // still compile.
    auto result = Query(sql, {to, id, from});
    if (!result) return base::Fail(result.error());
    // False covers both an unknown id and a record in another status; a caller that needs to know
    // which must read the record.
    return result->changed == 1;
  }

  const std::shared_ptr<SqlDatabase> db_;
};

}  // namespace

// The store shares ownership of `db`, which therefore lives at least as long as the store.
std::shared_ptr<Store> NewSqlStore(std::shared_ptr<SqlDatabase> db) {
  return std::make_shared<SqlStore>(std::move(db));
}

}  // namespace morwick::acme
