// The ACME server (RFC 8555): one directory per issuance policy at
// /acme/<policy>/directory, accounts bound to external accounts, orders whose
// identifiers the policy checks, challenges validated from the server, and
// finalization through the issuer (the same policy enforcement, metrics and audit
// record, with the protocol "acme"), revocation (revocation.h) and, when enabled, the
// CRL (crl.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acme/crl.h"
#include "acme/revocation.h"
#include "acme/store.h"
#include "acme/validation.h"
#include "auth/authenticator.h"
#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "issuer/audit_log.h"
#include "issuer/issuer.h"
#include "keys/public_key.h"
#include "log/logger.h"
#include "policy/enforcer.h"
#include "runtime/http.h"
#include "runtime/runnable.h"
#include "signer/signer.h"

namespace morwick::acme {

// An external account with its HMAC key (cleansed when the last copy goes).
struct ExternalAccount {
  std::string key_id;
  std::shared_ptr<const std::vector<uint8_t>> hmac_key;
  config::PolicyNames allowed_policies;
};

// Reads the external accounts of `config` with their keys.
// Errors: "external account %q: %s".
base::Result<std::vector<ExternalAccount>> ReadExternalAccounts(const config::Acme& config);

// The policies an account may use: its external account's, or acme.allowedPolicies
// for an account without a binding.
// Thread safety: immutable.
class AccountPolicies {
 public:
  AccountPolicies(std::vector<ExternalAccount> accounts, config::PolicyNames unbound)
      : accounts_(std::move(accounts)), unbound_(std::move(unbound)) {}
  // nullptr for an unknown key ID.
  const ExternalAccount* Find(std::string_view key_id) const;
  // The allowed list of an account bound to `key_id` (empty: unbound); an unknown key
  // ID allows nothing.
  config::PolicyNames For(std::string_view key_id) const;

 private:
  std::vector<ExternalAccount> accounts_;
  config::PolicyNames unbound_;
};

// The authenticator of the ACME server's issuer: the token is the id of an account
// whose request the server has verified; the account must still be valid, and its
// authorizer allows its policies. Identity: "acme://account/{<id>}" followed by
// "/externalAccount/{<key ID>}" for a bound account. Method: "ACME".
class AccountAuthenticator : public auth::Authenticator {
 public:
  AccountAuthenticator(std::shared_ptr<Store> store,
                       std::shared_ptr<const AccountPolicies> policies)
      : store_(std::move(store)), policies_(std::move(policies)) {}
  base::Result<auth::Authenticated> Validate(const base::Context& ctx,
                                             const auth::AuthenticationToken& token) const override;
  std::string_view Method() const override { return "ACME"; }

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<const AccountPolicies> policies_;
};

struct ServerOptions {
  // The acme section, defaults filled in.
  config::Acme config;
  // The names of the configured policies: each has a directory.
  std::vector<std::string> policy_names;
  std::shared_ptr<Store> store;
  // Built with an AccountAuthenticator over the same store and policies.
  std::shared_ptr<const issuer::Interface> issuer;
  std::shared_ptr<const AccountPolicies> account_policies;
  // Checks an order's identifiers against its policy at newOrder.
  std::shared_ptr<const policy::PolicyEnforcer> enforcer;
  std::shared_ptr<const ChallengeChecker> checker;
  // Records revocations (the issuers' audit function); may be empty.
  issuer::auditlog::LogCert audit;
  // Signs the CRL (with acme.crl.enabled).
  std::shared_ptr<signer::Signer> signer;
  const base::Clock* clock = &base::SystemClock();
  log::Logger logger;
  // Validation tasks run by Start; the pause (in real time) between two attempts of one
  // challenge.
  int validation_workers = 4;
  base::Duration retry_pause = std::chrono::seconds(1);
};

// Thread safety: Handle runs concurrently on request tasks; Start runs once.
class Server : public runtime::Runnable {
 public:
  // Errors: "invalid acme.validation.attempts", those of the time-out's and the CRL
  // validity's parsing, "no signer for the CRL".
  static base::Result<std::shared_ptr<Server>> New(ServerOptions options);

  // Serves one HTTP request.
  runtime::HttpResponse Handle(const runtime::HttpRequest& request);

  // Runs the validation tasks until `ctx` ends, first queueing the challenges that the
  // store holds as being validated (accepted by an earlier run).
  base::Status Start(const base::Context& ctx) override;

  // "https://host:port" (acme.externalURL when set).
  const std::string& BaseURL() const { return base_url_; }

 private:
  struct Request;
  explicit Server(ServerOptions options);

  base::Result<runtime::HttpResponse> Dispatch(Request& r);
  base::Result<runtime::HttpResponse> Directory(const Request& r) const;
  base::Result<runtime::HttpResponse> NewAccount(Request& r);
  base::Result<runtime::HttpResponse> AccountResource(Request& r, const std::string& id);
  base::Result<runtime::HttpResponse> AccountOrders(Request& r, const std::string& id);
  base::Result<runtime::HttpResponse> KeyChange(Request& r);
  base::Result<runtime::HttpResponse> NewOrder(Request& r);
  base::Result<runtime::HttpResponse> OrderResource(Request& r, const std::string& id);
  base::Result<runtime::HttpResponse> Finalize(Request& r, const std::string& id);
  base::Result<runtime::HttpResponse> AuthorizationResource(Request& r, const std::string& id);
  base::Result<runtime::HttpResponse> ChallengeResource(Request& r, const std::string& id);
  base::Result<runtime::HttpResponse> CertificateResource(Request& r, const std::string& id);
  base::Result<runtime::HttpResponse> RevokeCert(Request& r);

  // Parses and verifies the JWS, consumes its nonce and checks its URL; with
  // `by_key` the request must carry "jwk", otherwise "kid" of a valid account.
  base::Status Authenticate(Request& r, bool by_key);
  base::Result<std::string> NewNonce();
  base::Result<Order> RefreshOrder(Order order);
  // The order `id` of the request's account, refreshed; a "malformed" problem (404)
  // when there is none.
  base::Result<Order> AccountOrder(const Request& r, const std::string& id);
  base::Result<Authorization> RefreshAuthorization(Authorization authz);
  base::Result<nlohmann::json> OrderJSON(const Request& r, const Order& order) const;
  base::Result<nlohmann::json> AuthorizationJSON(const Request& r, const Authorization& authz);
  nlohmann::json ChallengeJSON(const Request& r, const Challenge& challenge) const;
  nlohmann::json AccountJSON(const Request& r, const Account& account) const;
  base::Status CheckIdentifiers(const std::string& policy,
                                const std::vector<Identifier>& ids) const;
  bool RateLimited(const std::string& address);
  int64_t Now() const;

  // Validation.
  void Enqueue(std::string challenge_id);
  void Validate(const base::Context& ctx, const std::string& challenge_id);
  void SetOrderFromAuthorization(const std::string& order_id);

  const ServerOptions options_;
  const std::string base_url_;
  base::Duration timeout_{};
  keys::PublicKey probe_key_;  // stands in for the CSR's key when checking identifiers
  const Revoker revoker_;
  std::unique_ptr<CRLPublisher> crl_;  // with acme.crl.enabled

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::string> queue_;  // guarded by queue_mu_

  std::mutex limits_mu_;
  // Per client address: the start of its current minute and its requests in it.
  std::map<std::string, std::pair<int64_t, int64_t>> address_windows_;  // guarded by limits_mu_
};

}  // namespace morwick::acme
