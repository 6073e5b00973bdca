// What the ACME server keeps: accounts, orders, authorizations, challenges, issued
// certificates, revocations and replay nonces, behind one interface so that the embedded SQLite
// store and a shared database serve the same server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace morwick::acme {

// The kind of the error a store returns when a record does not exist.
struct NotFound {};

// Times are seconds since the Unix epoch.
inline int64_t UnixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct Account {
  std::string id;
  std::string status;      // "valid", "deactivated" or "revoked"
  std::string jwk;         // the account key as a JSON Web Key (public members)
  std::string thumbprint;  // RFC 7638 SHA-256 thumbprint of `jwk`, base64url
  std::vector<std::string> contact;
  std::string external_key_id;  // the bound external account; empty without a binding
  int64_t created = 0;
};

struct Identifier {
  std::string type;  // "dns" or "ip"
  std::string value;
  friend bool operator==(const Identifier&, const Identifier&) = default;
};

struct Order {
  std::string id;
  std::string account_id;
  std::string policy;
  std::string status;  // "pending", "ready", "processing", "valid", "invalid"
  int64_t expires = 0;
  std::vector<Identifier> identifiers;
  std::vector<std::string> authorization_ids;
  std::string error;  // a problem document (JSON), empty when none
  std::string certificate_id;
  int64_t created = 0;
};

struct Challenge {
  std::string id;
  std::string authorization_id;
  std::string type;    // "http-01", "dns-01", "tls-alpn-01"
  std::string status;  // "pending", "processing", "valid", "invalid"
  std::string token;
  int64_t validated = 0;
  std::string error;  // a problem document (JSON), empty when none
};

struct Authorization {
  std::string id;
  std::string account_id;
  std::string order_id;
  Identifier identifier;
  std::string status;  // "pending", "valid", "invalid", "deactivated", "expired", "revoked"
  int64_t expires = 0;
  bool wildcard = false;
};

struct IssuedCertificate {
  std::string id;
  std::string account_id;
  std::string order_id;
  std::string chain_pem;
  int64_t created = 0;
  // The certificate's serial number in lower-case hexadecimal without leading zeros;
  // empty for certificates issued before serials were kept.
  std::string serial;
};

// A revoked certificate, kept until it expires so that the CRL lists it.
struct Revocation {
  std::string serial;  // as IssuedCertificate::serial
  std::string certificate_id;
  int64_t reason = 0;  // the RFC 5280 CRLReason code
  int64_t revoked = 0;
  int64_t not_after = 0;  // the certificate's
  friend bool operator==(const Revocation&, const Revocation&) = default;
};

// Thread safety: implementations are safe for concurrent use, and every operation is
// atomic (a replica sharing the database sees it whole or not at all).
class Store {
 public:
  virtual ~Store() = default;

  // Nonces: stored until consumed or expired, so that any replica accepts them once.
  virtual base::Status AddNonce(std::string_view nonce, int64_t expires) = 0;
  // True when the nonce existed and had not expired at `now`; it is removed either way.
  virtual base::Result<bool> ConsumeNonce(std::string_view nonce, int64_t now) = 0;

  virtual base::Status CreateAccount(const Account& account) = 0;
  // Errors of kind NotFound when absent.
  virtual base::Result<Account> GetAccount(std::string_view id) = 0;
  virtual base::Result<Account> FindAccountByThumbprint(std::string_view thumbprint) = 0;
  virtual base::Status UpdateAccount(const Account& account) = 0;
  // Changes the key of `account_id` unless another account holds `thumbprint`
  // (then an error of kind Conflict).
  virtual base::Status ChangeAccountKey(std::string_view account_id, std::string_view jwk,
                                        std::string_view thumbprint) = 0;

  // The order, its authorizations and their challenges, in one transaction.
  virtual base::Status CreateOrder(const Order& order,
                                   const std::vector<Authorization>& authorizations,
                                   const std::vector<Challenge>& challenges) = 0;
  virtual base::Result<Order> GetOrder(std::string_view id) = 0;
  virtual base::Status UpdateOrder(const Order& order) = 0;
  // Sets the order's status to `to` only when it is `from`; false when it was not.
  virtual base::Result<bool> TransitionOrder(std::string_view id, std::string_view from,
                                             std::string_view to) = 0;
  // The ids of the account's orders, oldest first.
  virtual base::Result<std::vector<std::string>> ListOrders(std::string_view account_id) = 0;
  // Orders of the account created at or after `since`.
  virtual base::Result<int64_t> CountOrdersSince(std::string_view account_id, int64_t since) = 0;

  virtual base::Result<Authorization> GetAuthorization(std::string_view id) = 0;
  virtual base::Status UpdateAuthorization(const Authorization& authorization) = 0;
  virtual base::Result<std::vector<Challenge>> ListChallenges(
      std::string_view authorization_id) = 0;
  virtual base::Result<Challenge> GetChallenge(std::string_view id) = 0;
  // The ids of the challenges in `status`, oldest first.
  virtual base::Result<std::vector<std::string>> ListChallengeIDs(std::string_view status) = 0;
  virtual base::Status UpdateChallenge(const Challenge& challenge) = 0;
  // Sets the challenge's status to `to` only when it is `from`; false when it was not.
  virtual base::Result<bool> TransitionChallenge(std::string_view id, std::string_view from,
                                                 std::string_view to) = 0;

  virtual base::Status AddCertificate(const IssuedCertificate& certificate) = 0;
  virtual base::Result<IssuedCertificate> GetCertificate(std::string_view id) = 0;
  // Errors of kind NotFound when no certificate has the serial.
  virtual base::Result<IssuedCertificate> FindCertificateBySerial(std::string_view serial) = 0;

  // Records a revocation; an error of kind Conflict when the serial is revoked already.
  virtual base::Status AddRevocation(const Revocation& revocation) = 0;
  // The revocations of certificates that have not expired at `now`, by serial.
  virtual base::Result<std::vector<Revocation>> ListRevocations(int64_t now) = 0;
};

// The kind of the error that ChangeAccountKey returns when the key is taken, and
// AddRevocation when the serial is revoked already.
struct Conflict {};

// An SQLite store in the file at `path` (created with its directory's permissions;
// journal in WAL mode), its schema brought to the current version at open.
// Errors: "failed to open ACME database %q: %s", "failed to migrate ACME database: %s".
base::Result<std::shared_ptr<Store>> OpenSQLiteStore(const std::string& path);

// A store in the PostgreSQL database that the libpq connection string `conninfo` names,
// shared by every replica configured with it; its schema brought to the current version
// at open, under an advisory lock so that replicas starting together migrate once. The
// string may hold a password: it never appears in a log line or an error.
// Errors: "failed to connect to the ACME database: %s", "failed to migrate ACME
// database: %s".
base::Result<std::shared_ptr<Store>> OpenPostgresStore(const std::string& conninfo);

}  // namespace morwick::acme
