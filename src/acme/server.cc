/*
 * Serves the ACME protocol and validates challenges in the background. Handle splits the path into
 * policy and resource, and Dispatch picks the handler. Handlers of POST requests call
 * Authenticate, which spends the nonce and verifies the signature, before their own work on the
 * store. Orders go from pending through ready and processing to valid, or end as invalid;
 * conditional store transitions decide which of several concurrent requests takes a step. Workers
 * run by Start take challenge IDs from a queue under queue_mu_, and each result is written to the
 * challenge, then the authorization, then the order.
 */
#include "acme/server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <thread>

#include "acme/jws_request.h"
#include "acme/metrics.h"
#include "acme/payloads.h"
#include "acme/problem.h"
#include "base/base64.h"
#include "base/format.h"
#include "config/acme_settings.h"
#include "issuer/errors.h"
#include "issuer/request_context.h"
#include "keys/generate.h"
#include "keys/key_config.h"
#include "pki/pem.h"
#include "policy/request.h"

namespace morwick::acme {
namespace {

using Json = nlohmann::json;

// Seconds: a nonce can be used for one hour after NewNonce stores it.
constexpr int64_t kNonceLifetime = 3600;
// Seven days, or 604800 seconds. Authorizations take over the expiry of their order.
constexpr int64_t kOrderLifetime = 7 * 24 * 3600;

// Unpadded base64url of random bytes: 16 bytes give 22 characters and 32 give 43. The alphabet has
// no "/", so an ID stays one path segment, and no ".", which separates the token in a key
// authorization. The result is empty when the random generator fails.
std::string RandomID(size_t bytes = 16) {
  std::vector<uint8_t> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return {};
  return base::Base64Encode(std::span<const uint8_t>(buf), base::kRawUrlBase64);
}

std::string RFC3339(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  // gmtime_r fills this local value, so concurrent handlers share no buffer, and it converts to
  // UTC, which the literal Z in the format states.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The prefix of the URLs handed to clients and of the "url" that Authenticate expects. It must
// therefore be the address clients really use, which is what external_url is for when the server
// sits behind a proxy.
std::string DefaultBaseURL(const config::Acme& config) {
  if (!config.external_url.empty()) {
    // Trailing slashes go because the paths appended later begin with one; a double slash would
    // make the signed "url" comparison fail.
    std::string url = config.external_url;
    while (url.ends_with('/')) url.pop_back();
    return url;
  }
  std::string host = "localhost";
  if (config.tls) {
    if (!config.tls->dns_names.empty()) {
      host = config.tls->dns_names.front();
    } else if (!config.tls->ip_address.empty()) {
      // A colon marks an IPv6 address, which a URL needs in brackets to tell it from the port.
      host = config.tls->ip_address.find(':') != std::string::npos
                 ? "[" + config.tls->ip_address + "]"
                 : config.tls->ip_address;
    }
  }
  return base::Sprintf("https://%s:%d", host, config.port);
}

runtime::HttpResponse JSONResponse(int status, const Json& body) {
  runtime::HttpResponse response;
  response.status = status;
  response.headers.Set("Content-Type", "application/json");
  // Indented by two spaces. Invalid UTF-8 is replaced, since dump would otherwise throw.
  response.body = body.dump(2, ' ', false, Json::error_handler_t::replace);
  return response;
}

// The problem of `err` as stored on an order or challenge.
std::string StoredProblem(const base::Error& err) {
  // The result is JSON text, which OrderJSON and ChallengeJSON parse again into their "error"
  // member. An error without a Problem is stored as "internal error", so its cause does not reach
  // the client later.
  const Problem problem = ProblemOf(err);
  return ProblemJSON(problem, err.As<Problem>() != nullptr ? err.message() : "internal error");
}

// The authorization statuses that make a pending order invalid. Pending and valid are not among
// them: the first leaves the order waiting, the second counts towards ready.
bool ExpiredStatusOf(const std::string& status) {
  return status == "invalid" || status == "deactivated" || status == "expired" ||
         status == "revoked";
}

std::string AddressOnly(const std::string& remote) {
  // The copy starts at index 1, so the length is the bracket's index less one: with "]" at index
  // 4, the three characters at 1 to 3 are kept.
  if (remote.starts_with('[')) return remote.substr(1, remote.find(']') - 1);
  const size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// A request of identifiers for the policy's check at newOrder: the names as a CSR
// would carry them, with a stand-in key.
class IdentifierInput : public policy::Input {
 public:
  IdentifierInput(policy::EnforceRequest request) : request_(std::move(request)) {}
  base::Result<policy::EnforceRequest> GetEnforceRequest() const override { return request_; }

 private:
  policy::EnforceRequest request_;
};

// The identifiers named by a certificate request: its DNS names and IP addresses,
// and its common name when present.
std::set<std::pair<std::string, std::string>> NamesOf(const policy::EnforceRequest& request) {
  std::set<std::pair<std::string, std::string>> names;
  for (const std::string& dns : request.alt_names.dns_names) names.insert({"dns", dns});
  for (const pki::IPAddress& ip : request.alt_names.ip_addresses) {
    names.insert({"ip", pki::IPAddressString(ip)});
  }
  // A common name that parses as an IP address is filed as "ip", otherwise as "dns". Being a set,
  // the result absorbs a common name that repeats an alternative name: common name a.example with
  // DNS names a.example and b.example gives two entries.
  if (!request.subject.common_name.empty()) {
    const auto ip = pki::ParseIPAddress(request.subject.common_name);
    names.insert(ip ? std::pair<std::string, std::string>{"ip", pki::IPAddressString(*ip)}
                    : std::pair<std::string, std::string>{"dns", request.subject.common_name});
  }
  return names;
}

}  // namespace

// Reads each account's HMAC key from its file. One unreadable key fails the whole call, with the
// key ID in the message.
base::Result<std::vector<ExternalAccount>> ReadExternalAccounts(const config::Acme& config) {
  std::vector<ExternalAccount> accounts;
  for (const config::AcmeExternalAccount& account : config.external_accounts) {
    auto key = config::ReadHMACKeyFile(account.hmac_key_file.path);
    if (!key) return base::Fail("external account %q: %s", account.key_id, key.error());
    // Moving the vector keeps its heap buffer, so the deleter wipes the bytes that were read in.
    // It must wipe before delete, and the cast is valid because the vector itself was not created
    // const.
    std::shared_ptr<const std::vector<uint8_t>> held(
        new std::vector<uint8_t>(std::move(*key)), [](const std::vector<uint8_t>* k) {
          OPENSSL_cleanse(const_cast<uint8_t*>(k->data()), k->size());
          delete k;
        });
    accounts.push_back({account.key_id, std::move(held), account.allowed_policies});
  }
  return accounts;
}

// Returns a pointer into accounts_, valid while this object lives, or null when the ID is not
// configured. With duplicate IDs the first entry wins.
const ExternalAccount* AccountPolicies::Find(std::string_view key_id) const {
  for (const ExternalAccount& account : accounts_) {
    if (account.key_id == key_id) return &account;
  }
  return nullptr;
}

// An empty ID is an account without an external binding and gets unbound_. An ID that is no longer
// configured gets an empty list instead, so removing an external account does not move its ACME
// accounts to the unbound rule.
config::PolicyNames AccountPolicies::For(std::string_view key_id) const {
  if (key_id.empty()) return unbound_;
  const ExternalAccount* account = Find(key_id);
  if (account == nullptr) return std::vector<std::string>{};
  return account->allowed_policies;
}

namespace {

// The identity of an account in logs and audit records.
std::string AccountIdentity(const Account& account) {
  std::string identity = "acme://account/{" + account.id + "}";
  if (!account.external_key_id.empty()) {
    identity += "/externalAccount/{" + account.external_key_id + "}";
  }
  return identity;
}

class AccountToken : public auth::AuthenticatedToken {
 public:
  explicit AccountToken(std::string identity) : identity_(std::move(identity)) {}
  std::string Identity() const override { return identity_; }

 private:
  std::string identity_;
};
}  // namespace

// The token is the ACME account ID that Finalize passes to the issuer. The account is read from
// the store again here, so one deactivated since the request was authenticated is refused at
// issuance.
base::Result<auth::Authenticated> AccountAuthenticator::Validate(
    const base::Context&, const auth::AuthenticationToken& token) const {
  auto account = store_->GetAccount(token);
  if (!account) return base::Fail("unknown ACME account");
  if (account->status != "valid") return base::Fail("ACME account is %s", account->status);
  return auth::Authenticated{std::make_shared<const auth::Authorizer>(
                                 auth::NewAuthorizer(policies_->For(account->external_key_id))),
                             std::make_shared<const AccountToken>(AccountIdentity(*account))};
}

// One request as it passes through the server.
struct Server::Request {
  // A reference: the HTTP request must outlive this object, which Handle ensures by keeping it on
  // its stack.
  const runtime::HttpRequest& http;
  std::string policy;
  // Stays empty until Handle has recognised the policy; an empty value also suppresses the Link
  // header.
  std::string base;      // https://host:port/acme/<policy>
  std::string resource;  // the first path segment after the policy
  SignedRequest signed_request;
  // Set as the last step of Authenticate, once the signature has been verified. It stays empty for
  // requests signed with "jwk".
  Account account;  // the requester, for "kid" requests
};

// The later members read options_, because the parameter has been moved from. Members are
// initialised in declaration order, so options_ must be declared before base_url_ and revoker_.
Server::Server(ServerOptions options)
    : options_(std::move(options)),
      base_url_(DefaultBaseURL(options_.config)),
      revoker_(options_.store, options_.audit, options_.logger, options_.clock) {}

// Does the set-up that can fail, which the constructor could not report: it parses durations,
// makes the probe key and creates the CRL publisher when that is enabled.
base::Result<std::shared_ptr<Server>> Server::New(ServerOptions options) {
  const config::AcmeValidation validation =
      options.config.validation.value_or(config::AcmeValidation{});
  auto timeout = base::ParseDuration(validation.timeout.empty() ? "10s" : validation.timeout);
  if (!timeout) return base::Fail(timeout.error());
  std::shared_ptr<Server> server(new Server(std::move(options)));
  server->timeout_ = *timeout;
  // At newOrder there is no CSR yet, but the policy check takes a request with a public key.
  // CheckIdentifiers puts this key there; its private half is dropped when New returns.
  auto probe = keys::GeneratePrivateKey(keys::KeyConfig::kP256);
  if (!probe) return base::Fail(probe.error());
  server->probe_key_ = (*probe)->Public();
  const config::AcmeCRL crl = server->options_.config.crl.value_or(config::AcmeCRL{});
  // Without this block crl_ stays null, which turns off both the CRL path in Handle and the
  // distribution point that Finalize adds to certificates.
  if (crl.enabled.value_or(false)) {
    auto validity = base::ParseDuration(crl.validity.empty() ? "24h" : crl.validity);
    if (!validity) return base::Fail(validity.error());
    if (!server->options_.signer) return base::Fail("no signer for the CRL");
    server->crl_ =
        std::make_unique<CRLPublisher>(server->options_.store, server->options_.signer,
                                       server->options_.clock, *validity, server->options_.logger);
  }
  Metrics::Get();
  return server;
}

int64_t Server::Now() const { return UnixSeconds(options_.clock->Now()); }

base::Result<std::string> Server::NewNonce() {
  std::string nonce = RandomID();
  if (nonce.empty()) return base::Fail("failed to make a nonce");
  // The nonce must be in the store before a client sees it, because ConsumeNonce accepts what it
  // finds there.
  if (auto added = options_.store->AddNonce(nonce, Now() + kNonceLifetime); !added) {
    return base::Fail(added.error());
  }
  return nonce;
}

// Counts requests per address in fixed windows of one clock minute. With a limit of 2, the third
// request in a minute raises the count to 3 and is refused; the next minute starts again from
// zero. A missing or non-positive limit turns the check off.
bool Server::RateLimited(const std::string& address) {
  const int64_t limit = options_.config.rate_limits
                            ? options_.config.rate_limits->requests_per_address_per_minute
                            : 0;
  if (limit <= 0) return false;
  const int64_t minute = Now() / 60;
  std::lock_guard lock(limits_mu_);
  // Keeps the map from growing without end: past 100000 addresses, entries from other minutes are
  // dropped. Those of the current minute stay, since their counts still matter.
  if (address_windows_.size() > 100000) {
    std::erase_if(address_windows_,
                  [&](const auto& entry) { return entry.second.first != minute; });
  }
  // A new address is inserted as zeros. Its window differs from the current minute, so it is reset
  // below just like an old entry.
  auto& [window, count] = address_windows_[address];
  if (window != minute) {
    window = minute;
    count = 0;
  }
  return ++count > limit;
}

// Turns each outcome of Dispatch into a response and adds the headers that ACME responses share.
// The CRL path is answered first, without a nonce or Link header.
runtime::HttpResponse Server::Handle(const runtime::HttpRequest& http) {
  if (crl_ && http.path == kCRLPath) return crl_->Serve(http);
  Request r{http, "", "", "", {}, {}};
  // /acme/<policy>/<resource>[/...]
  std::string_view path = http.path;
  // The answer that stands when the path does not begin with "/acme/".
  base::Result<runtime::HttpResponse> result =
      base::Fail(NewProblem(problems::kMalformed, 404, "not an ACME resource"));
  if (path.starts_with("/acme/")) {
    path.remove_prefix(6);
    const size_t slash = path.find('/');
    r.policy = std::string(path.substr(0, slash));
    if (slash != std::string_view::npos) {
      std::string_view rest = path.substr(slash + 1);
      r.resource = std::string(rest.substr(0, rest.find('/')));
    }
    // The policy must be a configured one before r.base is set, so the links built from it name
    // existing directories.
    if (std::find(options_.policy_names.begin(), options_.policy_names.end(), r.policy) ==
        options_.policy_names.end()) {
      result = base::Fail(NewProblem(problems::kMalformed, 404,
                                     base::Sprintf("no ACME directory for policy %q", r.policy)));
    } else {
      r.base = base_url_ + "/acme/" + r.policy;
      // The port is cut off first, so that several connections from one address share a count.
      if (RateLimited(AddressOnly(http.remote_address))) {
        result = base::Fail(NewProblem(problems::kRateLimited, 429,
                                       "too many requests from this address; retry in a minute"));
      } else {
        result = Dispatch(r);
      }
    }
  }
  runtime::HttpResponse response;
  if (result) {
    response = std::move(*result);
  } else {
    // Refusals are the client's affair; errors without a Problem kind are logged here, since the
    // response hides their cause.
    if (ProblemOf(result.error()).type == problems::kServerInternal) {
      options_.logger.Error(result.error(), "ACME request failed", "path", http.path);
    }
    response = ProblemResponse(result.error());
    if (response.status == 429) response.headers.Set("Retry-After", "60");
  }
  // Refusals carry a fresh nonce too, so a client told badNonce can retry at once. If storing the
  // nonce fails, the response still goes out without one. A GET of the directory is left out, as
  // it needs no nonce.
  if (http.method != "GET" || r.resource != "directory") {
    if (auto nonce = NewNonce(); nonce) {
      response.headers.Set("Replay-Nonce", *nonce);
    } else {
      options_.logger.Error(nonce.error(), "failed to store a nonce");
    }
  }
  // Every resource but the directory links to its directory (RFC 8555 section 7.1).
  if (!r.base.empty() && r.resource != "directory") {
    response.headers.Add("Link", "<" + r.base + "/directory>;rel=\"index\"");
  }
  // Keeps caches from replaying a response together with its single-use nonce.
  response.headers.Set("Cache-Control", "no-store");
  Metrics::Get().Request(r.resource.empty() ? "unknown" : r.resource, response.status);
  return response;
}

// Whatever follows the resource becomes the ID: "/acme/p/order/abc/finalize" has the prefix
// "/acme/p/order" and the ID "abc/finalize". A path ending in a bare slash after the resource has
// no ID and is not found.
base::Result<runtime::HttpResponse> Server::Dispatch(Request& r) {
  const std::string& method = r.http.method;
  const std::string prefix = "/acme/" + r.policy + "/" + r.resource;
  std::string id;
  if (r.http.path.size() > prefix.size() + 1 && r.http.path.starts_with(prefix + "/")) {
    id = r.http.path.substr(prefix.size() + 1);
  } else if (r.http.path != prefix) {
    return base::Fail(NewProblem(problems::kMalformed, 404, "not an ACME resource"));
  }
  if (r.resource == "directory" && id.empty()) {
    if (method != "GET") return base::Fail(NewProblem(problems::kMalformed, 405, "use GET"));
    return Directory(r);
  }
  if (r.resource == "new-nonce" && id.empty()) {
    if (method != "GET" && method != "HEAD") {
      return base::Fail(NewProblem(problems::kMalformed, 405, "use HEAD or GET"));
    }
    runtime::HttpResponse response;
    // Handle adds the nonce itself to this response, so an empty one with the right status is
    // enough.
    response.status = method == "HEAD" ? 200 : 204;
    return response;
  }
  // Reading resources also takes a POST, since the request must be signed; an empty payload marks
  // it as a read. The directory and new-nonce were dealt with above.
  if (method != "POST") return base::Fail(NewProblem(problems::kMalformed, 405, "use POST"));
  if (auto type = r.http.headers.Get("Content-Type"); !type || *type != "application/jose+json") {
    return base::Fail(
        NewProblem(problems::kMalformed, 415, "the content type must be application/jose+json"));
  }
  if (r.resource == "new-account" && id.empty()) return NewAccount(r);
  if (r.resource == "key-change" && id.empty()) return KeyChange(r);
  if (r.resource == "new-order" && id.empty()) return NewOrder(r);
  if (r.resource == "account" && !id.empty()) {
    // The suffix has to be tested before the plain resource, or "abc/orders" would be taken for an
    // account ID. "/orders" is 7 characters long, and "/finalize" below is 9.
    if (id.ends_with("/orders")) return AccountOrders(r, id.substr(0, id.size() - 7));
    return AccountResource(r, id);
  }
  if (r.resource == "order" && !id.empty()) {
    if (id.ends_with("/finalize")) return Finalize(r, id.substr(0, id.size() - 9));
    return OrderResource(r, id);
  }
  if (r.resource == "authz" && !id.empty()) return AuthorizationResource(r, id);
  if (r.resource == "chall" && !id.empty()) return ChallengeResource(r, id);
  if (r.resource == "cert" && !id.empty()) return CertificateResource(r, id);
  if (r.resource == "revoke-cert" && id.empty()) return RevokeCert(r);
  return base::Fail(NewProblem(problems::kMalformed, 404, "not an ACME resource"));
}

base::Result<runtime::HttpResponse> Server::Directory(const Request& r) const {
  // A missing setting counts as true; NewAccount uses the same default, and the two must agree.
  Json meta = {
      {"externalAccountRequired", options_.config.external_account_required.value_or(true)}};
  Json directory = {
      {"newNonce", r.base + "/new-nonce"},     {"newAccount", r.base + "/new-account"},
      {"newOrder", r.base + "/new-order"},     {"keyChange", r.base + "/key-change"},
      {"revokeCert", r.base + "/revoke-cert"}, {"meta", meta}};
  return JSONResponse(200, directory);
}

// Checks run in order: parse, nonce, URL, then key and signature. by_key says which header member
// is required: "jwk" for newAccount and revocation by the certificate's key, "kid" for the rest.
// Handlers must call this before they use r.signed_request or r.account.
base::Status Server::Authenticate(Request& r, bool by_key) {
  auto parsed = ParseSignedRequest(r.http.body);
  if (!parsed) return base::Fail(parsed.error());
  r.signed_request = std::move(*parsed);
  const SignedRequest& s = r.signed_request;
  if (s.nonce.empty()) {
    return base::Fail(NewProblem(problems::kBadNonce, 400, "protected header has no \"nonce\""));
  }
  // Consuming checks and spends the nonce in one store call, so two requests with the same nonce
  // cannot both pass. It is spent even when a later check refuses the request.
  auto fresh = options_.store->ConsumeNonce(s.nonce, Now());
  if (!fresh) return base::Fail(fresh.error());
  if (!*fresh) return base::Fail(NewProblem(problems::kBadNonce, 400, "unknown or used nonce"));
  // The signature covers the "url", so this ties the request to one resource: a message signed for
  // one path is refused at another.
  if (s.url != base_url_ + r.http.path) {
    return base::Fail(Unauthorized(
        base::Sprintf("the \"url\" %q is not the request URL %q", s.url, base_url_ + r.http.path)));
  }
  if (by_key) {
    // The key comes from the request itself, so success shows possession of that key and nothing
    // about an account. The caller decides what the key may do.
    if (!s.key) return base::Fail(Malformed("this request must carry \"jwk\", not \"kid\""));
    return VerifySignedRequest(s, s.key->public_key());
  }
  if (s.key) return base::Fail(Malformed("this request must carry \"kid\", not \"jwk\""));
  // The "kid" must be an account URL under the policy of this request; what remains after the
  // prefix is the account ID.
  const std::string account_prefix = r.base + "/account/";
  if (!s.key_id.starts_with(account_prefix)) {
    return base::Fail(NewProblem(problems::kAccountDoesNotExist, 400,
                                 base::Sprintf("no account at %q", s.key_id)));
  }
  auto account = options_.store->GetAccount(s.key_id.substr(account_prefix.size()));
  if (!account) {
    if (account.error().Is<NotFound>()) {
      return base::Fail(NewProblem(problems::kAccountDoesNotExist, 400,
                                   base::Sprintf("no account at %q", s.key_id)));
    }
    return base::Fail(account.error());
  }
  // Deactivated accounts stop here, so handlers that use "kid" deal with valid accounts.
  if (account->status != "valid") {
    return base::Fail(AccountNotValid(account->status));
  }
  // Parsing with exceptions off gives a discarded value for bad JSON. A failure here concerns
  // stored data, so it carries no Problem and becomes a 500.
  auto parsed_key = auth::ParseJWK(Json::parse(account->jwk, nullptr, false));
  if (!parsed_key) return base::Fail("stored account key: %s", parsed_key.error());
  if (auto verified = VerifySignedRequest(s, parsed_key->public_key()); !verified) return verified;
  r.account = std::move(*account);
  return base::Ok();
}

Json Server::AccountJSON(const Request& r, const Account& account) const {
  // No "externalAccountBinding": the binding approves one newAccount request, and
  // clients send the object back as they got it (python3-acme's look-ups do).
  return {{"status", account.status},
          {"contact", account.contact},
          {"orders", r.base + "/account/" + account.id + "/orders"}};
}

// The key's thumbprint identifies the account. Sending the request again with the same key returns
// the existing account with 200 instead of 201, and the new payload's contacts are not applied to
// it.
base::Result<runtime::HttpResponse> Server::NewAccount(Request& r) {
  if (auto ok = Authenticate(r, /*by_key=*/true); !ok) return base::Fail(ok.error());
  auto payload = PayloadObject(r.signed_request);
  if (!payload) return base::Fail(payload.error());
  const keys::PublicKey& key = r.signed_request.key->public_key();
  auto thumbprint = Thumbprint(key);
  if (!thumbprint)
    return base::Fail(NewProblem(problems::kBadPublicKey, 400, thumbprint.error().message()));
  auto existing = options_.store->FindAccountByThumbprint(*thumbprint);
  if (existing) {
    if (existing->status != "valid") {
      return base::Fail(AccountNotValid(existing->status));
    }
    runtime::HttpResponse response = JSONResponse(200, AccountJSON(r, *existing));
    response.headers.Set("Location", r.base + "/account/" + existing->id);
    return response;
  }
  // NotFound is the expected result for a new key; other store errors end the request, because
  // going on could create a second account for the key.
  if (!existing.error().Is<NotFound>()) return base::Fail(existing.error());
  // Has to come before the checks for a new account, since a client that is just looking up its
  // account may send no binding.
  if (payload->value("onlyReturnExisting", false) == true) {
    return base::Fail(NewProblem(problems::kAccountDoesNotExist, 400, "no account has this key"));
  }
  auto contact = ParseContacts(*payload);
  if (!contact) return base::Fail(contact.error());
  std::string key_id;
  if (payload->contains("externalAccountBinding")) {
    // Gives the binding check the HMAC key for a key ID, or nothing when the ID is not configured.
    auto hmac_key_for = [this](std::string_view kid) -> std::optional<std::vector<uint8_t>> {
      const ExternalAccount* account = options_.account_policies->Find(kid);
      if (account == nullptr) return std::nullopt;
      return *account->hmac_key;
    };
    // On success key_id names the external account. It is stored with the ACME account and later
    // selects its policies through AccountPolicies::For.
    if (auto bound = VerifyExternalAccountBinding((*payload)["externalAccountBinding"],
                                                  r.signed_request.url, key, hmac_key_for, &key_id);
        !bound) {
      return base::Fail(bound.error());
    }
  } else if (options_.config.external_account_required.value_or(true)) {
    return base::Fail(NewProblem(problems::kExternalAccountRequired, 400,
                                 "this server requires an external account binding"));
  }
  auto jwk = CanonicalJWK(key);
  if (!jwk) return base::Fail(NewProblem(problems::kBadPublicKey, 400, jwk.error().message()));
  Account account{RandomID(), "valid", *jwk, *thumbprint, *contact, key_id, Now()};
  if (auto created = options_.store->CreateAccount(account); !created) {
    return base::Fail(created.error());
  }
  options_.logger.Info("ACME account created", "account", account.id, "externalAccount", key_id);
  runtime::HttpResponse response = JSONResponse(201, AccountJSON(r, account));
  response.headers.Set("Location", r.base + "/account/" + account.id);
  return response;
}

base::Result<runtime::HttpResponse> Server::AccountResource(Request& r, const std::string& id) {
  if (auto ok = Authenticate(r, /*by_key=*/false); !ok) return base::Fail(ok.error());
  // A valid signature is not enough: the account in the path must be the signer. AccountOrders
  // makes the same check.
  if (r.account.id != id)
    return base::Fail(Unauthorized("the request is signed by another account"));
  // An empty payload is a read and skips the update; an empty JSON object is an update that
  // changes no field.
  if (!r.signed_request.PostAsGet()) {
    auto payload = PayloadObject(r.signed_request);
    if (!payload) return base::Fail(payload.error());
    if (payload->contains("contact")) {
      auto contact = ParseContacts(*payload);
      if (!contact) return base::Fail(contact.error());
      r.account.contact = *contact;
    }
    if (payload->contains("status")) {
      if ((*payload)["status"] != "deactivated") {
        return base::Fail(Malformed("an account's status may only be set to \"deactivated\""));
      }
      r.account.status = "deactivated";
    }
    // Both changes are made on the copy in r.account and written once, so a payload refused on its
    // status does not leave its contacts stored.
    if (auto updated = options_.store->UpdateAccount(r.account); !updated) {
      return base::Fail(updated.error());
    }
  }
  runtime::HttpResponse response = JSONResponse(200, AccountJSON(r, r.account));
  response.headers.Set("Location", r.base + "/account/" + r.account.id);
  return response;
}

base::Result<runtime::HttpResponse> Server::AccountOrders(Request& r, const std::string& id) {
  if (auto ok = Authenticate(r, /*by_key=*/false); !ok) return base::Fail(ok.error());
  if (r.account.id != id)
    return base::Fail(Unauthorized("the request is signed by another account"));
  auto ids = options_.store->ListOrders(id);
  if (!ids) return base::Fail(ids.error());
  Json orders = Json::array();
  for (const std::string& order_id : *ids) orders.push_back(r.base + "/order/" + order_id);
  return JSONResponse(200, Json{{"orders", orders}});
}

// Needs two signatures: the outer one by the current key, checked by Authenticate, and the inner
// one by the new key, which shows that the client holds it. The account's key changes in the store
// after both hold and the inner payload names this account and its present key.
base::Result<runtime::HttpResponse> Server::KeyChange(Request& r) {
  if (auto ok = Authenticate(r, /*by_key=*/false); !ok) return base::Fail(ok.error());
  // The payload is a JWS by the new key over {"account", "oldKey"} (RFC 8555 7.3.5).
  auto inner = ParseSignedRequest(r.signed_request.jws.payload);
  if (!inner) return base::Fail(Malformed(base::Sprintf("inner JWS: %s", inner.error().message())));
  if (!inner->key) return base::Fail(Malformed("the inner JWS must carry \"jwk\""));
  // The outer request has already spent a nonce, and RFC 8555 leaves it out of the inner JWS.
  if (!inner->nonce.empty()) return base::Fail(Malformed("the inner JWS must not carry a nonce"));
  if (inner->url != r.signed_request.url) {
    return base::Fail(Malformed("the inner JWS's \"url\" differs from the outer one"));
  }
  if (auto verified = VerifySignedRequest(*inner, inner->key->public_key()); !verified) {
    return base::Fail(verified.error());
  }
  auto payload = PayloadObject(*inner);
  if (!payload) return base::Fail(payload.error());
  if (payload->value("account", "") != r.signed_request.key_id) {
    return base::Fail(Malformed("the inner payload names another account"));
  }
  // A missing "oldKey" becomes an empty object, which has no key to parse and is refused with the
  // mismatches.
  auto old_key = auth::ParseJWK(payload->value("oldKey", Json::object()));
  auto current = auth::ParseJWK(Json::parse(r.account.jwk, nullptr, false));
  if (!old_key || !current || !old_key->public_key().Equal(current->public_key())) {
    return base::Fail(Malformed("\"oldKey\" is not the account's key"));
  }
  const keys::PublicKey& new_key = inner->key->public_key();
  auto thumbprint = Thumbprint(new_key);
  auto jwk = CanonicalJWK(new_key);
  if (!thumbprint || !jwk)
    return base::Fail(NewProblem(problems::kBadPublicKey, 400, "unsupported key"));
  // The store reports Conflict when the thumbprint belongs to another account, which keeps one key
  // to one account.
  if (auto changed = options_.store->ChangeAccountKey(r.account.id, *jwk, *thumbprint); !changed) {
    if (changed.error().Is<Conflict>()) {
      auto holder = options_.store->FindAccountByThumbprint(*thumbprint);
      // Returned as a finished response, not an error, because the 409 also needs a Location
      // header with the holder's URL.
      runtime::HttpResponse response = ProblemResponse(
          NewProblem(problems::kMalformed, 409, "another account holds the new key"));
      if (holder) response.headers.Set("Location", r.base + "/account/" + holder->id);
      return response;
    }
    return base::Fail(changed.error());
  }
  return JSONResponse(200, AccountJSON(r, r.account));
}

// Asks the policy about the names before the client spends effort on challenges. `ids` must not be
// empty, as its first entry may become the common name, and its IP values must parse, which
// ParseOrderIdentifiers provides for.
base::Status Server::CheckIdentifiers(const std::string& policy,
                                      const std::vector<Identifier>& ids) const {
  policy::EnforceRequest request;
  request.public_key = probe_key_;
  for (const Identifier& id : ids) {
    if (id.type == "dns") {
      request.alt_names.dns_names.push_back(id.value);
    } else {
      request.alt_names.ip_addresses.push_back(*pki::ParseIPAddress(id.value));
    }
  }
  auto checked = options_.enforcer->EnforcePolicy(policy, IdentifierInput(request));
  if (checked) return base::Ok();
  // A policy that wants a common name gets the first identifier, as clients send it.
  request.subject.common_name = ids.front().value;
  if (options_.enforcer->EnforcePolicy(policy, IdentifierInput(request))) return base::Ok();
  // Reports the first attempt's error, not that of the retry with the added common name, which the
  // client did not send.
  return base::Fail(NewProblem(
      problems::kRejectedIdentifier, 400,
      base::Sprintf("the policy %q refuses the identifiers: %s", policy, checked.error())));
}

// Checks run before anything is stored: the payload, the account's right to the policy, the hourly
// limit, then the names. The order, its authorizations and its challenges are then written by one
// store call.
base::Result<runtime::HttpResponse> Server::NewOrder(Request& r) {
  if (auto ok = Authenticate(r, /*by_key=*/false); !ok) return base::Fail(ok.error());
  auto payload = PayloadObject(r.signed_request);
  if (!payload) return base::Fail(payload.error());
  auto parsed_identifiers = ParseOrderIdentifiers(*payload);
  if (!parsed_identifiers) return base::Fail(parsed_identifiers.error());
  const std::vector<Identifier>& identifiers = *parsed_identifiers;
  auto allowed = auth::NewAuthorizer(options_.account_policies->For(r.account.external_key_id))
                     .Allowed({r.policy});
  if (!allowed) {
    return base::Fail(Unauthorized(
        base::Sprintf("the account may not use the policy %q: %s", r.policy, allowed.error())));
  }
  const int64_t now = Now();
  const int64_t per_hour =
      options_.config.rate_limits ? options_.config.rate_limits->orders_per_account_per_hour : 0;
  if (per_hour > 0) {
    auto count = options_.store->CountOrdersSince(r.account.id, now - 3600);
    if (!count) return base::Fail(count.error());
    // The new order is not in the count yet, hence >=: with a limit of 10, ten orders in the last
    // 3600 seconds refuse the eleventh.
    if (*count >= per_hour) {
      return base::Fail(
          NewProblem(problems::kRateLimited, 429,
                     base::Sprintf("the account created %d orders in the last hour", *count)));
    }
  }
  if (auto checked = CheckIdentifiers(r.policy, identifiers); !checked)
    return base::Fail(checked.error());

  Order order{RandomID(),  r.account.id, r.policy, "pending", now + kOrderLifetime,
              identifiers, {},           "",       "",        now};
  std::vector<Authorization> authorizations;
  std::vector<Challenge> challenges;
  for (const Identifier& id : identifiers) {
    Authorization authz{RandomID(),
                        r.account.id,
                        order.id,
                        id,
                        "pending",
                        order.expires,
                        id.value.starts_with("*.")};
    // The wildcard prefix moves into the flag: "*.a.example" is stored as "a.example" with
    // wildcard set, since validation queries the base name. The order keeps the full form, which
    // Finalize compares with the CSR.
    if (authz.wildcard) authz.identifier.value = id.value.substr(2);
    order.authorization_ids.push_back(authz.id);
    // A wildcard can be proved through DNS alone, and an IP address has no DNS record to use, so
    // each leaves out what cannot work.
    std::vector<std::string> types = {"http-01", "dns-01", "tls-alpn-01"};
    if (authz.wildcard) types = {"dns-01"};
    if (id.type == "ip") types = {"http-01", "tls-alpn-01"};
    for (const std::string& type : types) {
      // The token gets 32 random bytes, more than the 16 of the IDs, well above the 128 bits that
      // RFC 8555 asks for.
      challenges.push_back({RandomID(), authz.id, type, "pending", RandomID(32), 0, ""});
    }
    authorizations.push_back(std::move(authz));
  }
  if (auto created = options_.store->CreateOrder(order, authorizations, challenges); !created) {
    return base::Fail(created.error());
  }
  Metrics::Get().Order("pending");
  auto body = OrderJSON(r, order);
  if (!body) return base::Fail(body.error());
  runtime::HttpResponse response = JSONResponse(201, *body);
  response.headers.Set("Location", r.base + "/order/" + order.id);
  return response;
}

// Expiry is applied when an authorization is read; no timer does it. Just pending ones expire, so
// one that became valid in time stays valid. With expires at 100, it is still pending at 100 and
// expired at 101.
base::Result<Authorization> Server::RefreshAuthorization(Authorization authz) {
  if (authz.status == "pending" && authz.expires < Now()) {
    authz.status = "expired";
    if (auto updated = options_.store->UpdateAuthorization(authz); !updated) {
      return base::Fail(updated.error());
    }
  }
  return authz;
}

// Brings a stored order up to date with the clock and its authorizations, and returns the result.
// Requests and finished validations both come through here, so it must be able to run repeatedly
// and concurrently. Processing, valid and invalid orders are returned as they are.
base::Result<Order> Server::RefreshOrder(Order order) {
  if ((order.status == "pending" || order.status == "ready") && order.expires < Now()) {
    order.status = "invalid";
    order.error = ProblemJSON(Problem{problems::kMalformed, 400}, "the order has expired");
    if (auto updated = options_.store->UpdateOrder(order); !updated)
      return base::Fail(updated.error());
    Metrics::Get().Order("invalid");
    return order;
  }
  if (order.status != "pending") return order;
  bool all_valid = true;
  for (const std::string& id : order.authorization_ids) {
    auto authz = options_.store->GetAuthorization(id);
    if (!authz) return base::Fail(authz.error());
    auto refreshed = RefreshAuthorization(*authz);
    if (!refreshed) return base::Fail(refreshed.error());
    // One failed authorization settles the order, so the remaining ones are not read.
    if (ExpiredStatusOf(refreshed->status)) {
      order.status = "invalid";
      order.error = ProblemJSON(Problem{problems::kUnauthorized, 403},
                                base::Sprintf("the authorization of %q is %s",
                                              refreshed->identifier.value, refreshed->status));
      if (auto updated = options_.store->UpdateOrder(order); !updated) {
        return base::Fail(updated.error());
      }
      Metrics::Get().Order("invalid");
      return order;
    }
    all_valid = all_valid && refreshed->status == "valid";
  }
  if (all_valid) {
    // Moves the order if it is still pending. Of several callers that see the last authorization
    // become valid, one gets true, so the metric counts the step once.
    auto moved = options_.store->TransitionOrder(order.id, "pending", "ready");
    if (!moved) return base::Fail(moved.error());
    if (*moved) Metrics::Get().Order("ready");
    // Read again because another request may have made the move, or gone further, since this copy
    // was loaded.
    auto current = options_.store->GetOrder(order.id);
    if (!current) return base::Fail(current.error());
    return *current;
  }
  return order;
}

base::Result<Json> Server::OrderJSON(const Request& r, const Order& order) const {
  Json identifiers = Json::array();
  for (const Identifier& id : order.identifiers) {
    identifiers.push_back({{"type", id.type}, {"value", id.value}});
  }
  Json authorizations = Json::array();
  for (const std::string& id : order.authorization_ids)
    authorizations.push_back(r.base + "/authz/" + id);
  // Links use the policy in the request's URL, through r.base. "certificate" and "error" appear
  // when the order has them.
  Json body = {{"status", order.status},
               {"expires", RFC3339(order.expires)},
               {"identifiers", identifiers},
               {"authorizations", authorizations},
               {"finalize", r.base + "/order/" + order.id + "/finalize"}};
  if (!order.certificate_id.empty()) body["certificate"] = r.base + "/cert/" + order.certificate_id;
  if (!order.error.empty()) body["error"] = Json::parse(order.error, nullptr, false);
  return body;
}

// Loads an order for the signer and refreshes it, so handlers see its present status.
base::Result<Order> Server::AccountOrder(const Request& r, const std::string& id) {
  auto order = options_.store->GetOrder(id);
  if (!order || order->account_id != r.account.id) {
    // Another account's order gets the same answer as a missing one, which does not reveal that
    // the ID exists.
    if (order || order.error().Is<NotFound>()) {
      return base::Fail(NewProblem(problems::kMalformed, 404, "no such order"));
    }
    return base::Fail(order.error());
  }
  return RefreshOrder(*order);
}

base::Result<runtime::HttpResponse> Server::OrderResource(Request& r, const std::string& id) {
  if (auto ok = Authenticate(r, /*by_key=*/false); !ok) return base::Fail(ok.error());
  auto refreshed = AccountOrder(r, id);
  if (!refreshed) return base::Fail(refreshed.error());
  auto body = OrderJSON(r, *refreshed);
  if (!body) return base::Fail(body.error());
  runtime::HttpResponse response = JSONResponse(200, *body);
  response.headers.Set("Location", r.base + "/order/" + id);
  // Issuance is under way in another request; this asks a polling client to wait one second.
  if (refreshed->status == "processing") response.headers.Set("Retry-After", "1");
  return response;
}

// Checks the CSR against the order, claims the order, has the certificate issued and stores the
// outcome. Issuance runs within this request, so the client usually gets a valid order back at
// once.
base::Result<runtime::HttpResponse> Server::Finalize(Request& r, const std::string& id) {
  if (auto ok = Authenticate(r, /*by_key=*/false); !ok) return base::Fail(ok.error());
  auto refreshed = AccountOrder(r, id);
  if (!refreshed) return base::Fail(refreshed.error());
  Order current = std::move(*refreshed);
  if (current.status != "ready") {
    return base::Fail(NewProblem(problems::kOrderNotReady, 403,
                                 base::Sprintf("the order is %s, not ready", current.status)));
  }
  auto payload = PayloadObject(r.signed_request);
  if (!payload) return base::Fail(payload.error());
  auto der = ParseFinalizeCSR(*payload);
  if (!der) return base::Fail(der.error());
  // The policy input and the issuer both take the CSR as PEM, while ACME sends DER. Both use this
  // same text, so what was checked is what gets issued.
  const std::string csr_pem = pki::EncodePem("CERTIFICATE REQUEST", *der);
  policy::CSRInput csr;
  csr.csr_pem_bytes = csr_pem;
  auto parsed = csr.GetEnforceRequest();
  if (!parsed) {
    return base::Fail(NewProblem(problems::kBadCSR, 400, base::Sprintf("%s", parsed.error())));
  }
  // Sets make the comparison ignore order and repeats. The names must match exactly: one too many
  // is refused just like one too few.
  std::set<std::pair<std::string, std::string>> wanted;
  for (const Identifier& identifier : current.identifiers)
    wanted.insert({identifier.type, identifier.value});
  if (NamesOf(*parsed) != wanted) {
    return base::Fail(
        NewProblem(problems::kBadCSR, 400, "the CSR's names differ from the order's identifiers"));
  }
  // The claim comes after the CSR checks, so a bad CSR leaves the order ready for another try.
  // When two requests finalize at once, one moves the order and the other is refused, which
  // prevents a second certificate.
  auto moved = options_.store->TransitionOrder(current.id, "ready", "processing");
  if (!moved) return base::Fail(moved.error());
  if (!*moved)
    return base::Fail(NewProblem(problems::kOrderNotReady, 403, "the order is being finalized"));
  Metrics::Get().Order("processing");
  const base::Context ctx = issuer::AddInterfaceToContext(r.http.context, "acme");
  // The account ID serves as the token that AccountAuthenticator::Validate looks up. The policy is
  // the order's own, the one checked at newOrder. The callback captures locals by reference, so it
  // has to run before this call returns.
  auto issued = options_.issuer->IssueCertificate(ctx, r.account.id, current.policy,
                                                  [&](const auth::AuthenticatedToken&) {
                                                    issuer::CertificateRequest request;
                                                    request.csr_bytes = csr_pem;
                                                    if (crl_) {
                                                      request.crl_distribution_points = {base_url_ +
                                                                                         kCRLPath};
                                                    }
                                                    return request;
                                                  });
  // Set ahead for the failure branch and still in memory alone; the success path replaces it with
  // valid before storing.
  current.status = "invalid";
  if (!issued) {
    const base::Error& err = issued.error();
    base::Error problem = err;
    // The issuer's refusals are translated into ACME problems that the client can act on. Other
    // errors stay as they are, so the stored problem and the response show a generic server error.
    if (err.OwnKind<issuer::BadRequest>() != nullptr) {
      problem = NewProblem(problems::kBadCSR, 400, err.message());
    } else if (err.OwnKind<issuer::PermissionDenied>() != nullptr) {
      problem = NewProblem(err.message().starts_with("failed to apply policies")
                               ? problems::kRejectedIdentifier
                               : problems::kUnauthorized,
                           403, err.message());
    } else if (err.OwnKind<issuer::Unauthenticated>() != nullptr) {
      problem = Unauthorized(err.message());
    }
    current.error = StoredProblem(problem);
    // A failed write is just logged, so that the client still learns why issuance failed.
    if (auto updated = options_.store->UpdateOrder(current); !updated) {
      options_.logger.Error(updated.error(), "failed to store the order", "order", current.id);
    }
    Metrics::Get().Order("invalid");
    return base::Fail(problem);
  }
  auto serial = LeafSerial(issued->chain_pem);
  if (!serial) {
    // Issued all the same; only its revocation is out of reach.
    options_.logger.Error(serial.error(), "failed to read the serial of an issued certificate",
                          "order", current.id);
  }
  IssuedCertificate certificate{RandomID(),        r.account.id, current.id,
                                issued->chain_pem, Now(),        serial.value_or("")};
  // The certificate is stored before the order names it, so a valid order does not link to a
  // certificate that cannot be fetched.
  if (auto added = options_.store->AddCertificate(certificate); !added)
    return base::Fail(added.error());
  current.status = "valid";
  current.certificate_id = certificate.id;
  if (auto updated = options_.store->UpdateOrder(current); !updated)
    return base::Fail(updated.error());
  Metrics::Get().Order("valid");
  auto body = OrderJSON(r, current);
  if (!body) return base::Fail(body.error());
  runtime::HttpResponse response = JSONResponse(200, *body);
  response.headers.Set("Location", r.base + "/order/" + current.id);
  return response;
}

Json Server::ChallengeJSON(const Request& r, const Challenge& c) const {
  Json body = {{"type", c.type},
               {"url", r.base + "/chall/" + c.id},
               {"status", c.status},
               {"token", c.token}};
  // Zero means not validated yet, so the member is left out instead of showing the epoch.
  if (c.validated != 0) body["validated"] = RFC3339(c.validated);
  if (!c.error.empty()) body["error"] = Json::parse(c.error, nullptr, false);
  return body;
}

// Reads the challenges afresh from the store, so their status can change between two calls for the
// same authorization.
base::Result<Json> Server::AuthorizationJSON(const Request& r, const Authorization& authz) {
  auto challenges = options_.store->ListChallenges(authz.id);
  if (!challenges) return base::Fail(challenges.error());
  Json list = Json::array();
  for (const Challenge& c : *challenges) list.push_back(ChallengeJSON(r, c));
  Json body = {{"identifier", {{"type", authz.identifier.type}, {"value", authz.identifier.value}}},
               {"status", authz.status},
               {"expires", RFC3339(authz.expires)},
               {"challenges", list}};
  if (authz.wildcard) body["wildcard"] = true;
  return body;
}

base::Result<runtime::HttpResponse> Server::AuthorizationResource(Request& r,
                                                                  const std::string& id) {
  if (auto ok = Authenticate(r, /*by_key=*/false); !ok) return base::Fail(ok.error());
  auto authz = options_.store->GetAuthorization(id);
  if (!authz || authz->account_id != r.account.id) {
    // As with orders, another account's authorization looks like a missing one.
    if (authz || authz.error().Is<NotFound>()) {
      return base::Fail(NewProblem(problems::kMalformed, 404, "no such authorization"));
    }
    return base::Fail(authz.error());
  }
  auto current = RefreshAuthorization(*authz);
  if (!current) return base::Fail(current.error());
  if (!r.signed_request.PostAsGet()) {
    auto payload = PayloadObject(r.signed_request);
    if (!payload) return base::Fail(payload.error());
    // A missing "status" reads as null, which differs from the string and is refused too.
    if (payload->value("status", Json()) != "deactivated") {
      return base::Fail(Malformed("an authorization's status may only be set to \"deactivated\""));
    }
    // An authorization that is invalid, expired or already deactivated keeps that status. A
    // pending order that uses a deactivated one turns invalid at its next refresh.
    if (current->status != "pending" && current->status != "valid") {
      return base::Fail(Malformed(base::Sprintf("the authorization is %s", current->status)));
    }
    current->status = "deactivated";
    if (auto updated = options_.store->UpdateAuthorization(*current); !updated) {
      return base::Fail(updated.error());
    }
  }
  auto body = AuthorizationJSON(r, *current);
  if (!body) return base::Fail(body.error());
  return JSONResponse(200, *body);
}

// A POST with a payload asks for validation. The handler just marks and queues the challenge and
// answers at once; a worker does the check, and the client polls for the result.
base::Result<runtime::HttpResponse> Server::ChallengeResource(Request& r, const std::string& id) {
  if (auto ok = Authenticate(r, /*by_key=*/false); !ok) return base::Fail(ok.error());
  auto challenge = options_.store->GetChallenge(id);
  if (!challenge) {
    if (challenge.error().Is<NotFound>()) {
      return base::Fail(NewProblem(problems::kMalformed, 404, "no such challenge"));
    }
    return base::Fail(challenge.error());
  }
  // A challenge does not record its account, so ownership is checked through its authorization.
  auto authz = options_.store->GetAuthorization(challenge->authorization_id);
  if (!authz) return base::Fail(authz.error());
  if (authz->account_id != r.account.id) {
    return base::Fail(NewProblem(problems::kMalformed, 404, "no such challenge"));
  }
  auto current = RefreshAuthorization(*authz);
  if (!current) return base::Fail(current.error());
  if (!r.signed_request.PostAsGet()) {
    auto payload = PayloadObject(r.signed_request);
    if (!payload) return base::Fail(payload.error());
    if (current->status != "pending") {
      return base::Fail(Malformed(base::Sprintf("the authorization is %s", current->status)));
    }
    // Queues a challenge once: a repeated request finds it no longer pending, gets false, and is
    // answered with the status as read above.
    auto moved = options_.store->TransitionChallenge(challenge->id, "pending", "processing");
    if (!moved) return base::Fail(moved.error());
    if (*moved) {
      challenge->status = "processing";
      Enqueue(challenge->id);
    }
  }
  runtime::HttpResponse response = JSONResponse(200, ChallengeJSON(r, *challenge));
  response.headers.Add("Link", "<" + r.base + "/authz/" + authz->id + ">;rel=\"up\"");
  return response;
}

base::Result<runtime::HttpResponse> Server::CertificateResource(Request& r, const std::string& id) {
  if (auto ok = Authenticate(r, /*by_key=*/false); !ok) return base::Fail(ok.error());
  auto certificate = options_.store->GetCertificate(id);
  if (!certificate || certificate->account_id != r.account.id) {
    if (certificate || certificate.error().Is<NotFound>()) {
      return base::Fail(NewProblem(problems::kMalformed, 404, "no such certificate"));
    }
    return base::Fail(certificate.error());
  }
  runtime::HttpResponse response;
  response.status = 200;
  response.headers.Set("Content-Type", "application/pem-certificate-chain");
  // The chain is sent as stored, the same text that Revoke later compares the certificate with.
  response.body = certificate->chain_pem;
  return response;
}

base::Result<runtime::HttpResponse> Server::RevokeCert(Request& r) {
  // Signed by an account ("kid") or by the certificate's key ("jwk").
  auto signed_by = ParseSignedRequest(r.http.body);
  if (!signed_by) return base::Fail(signed_by.error());
  // This first parse is unverified and merely shows which kind of key signed the request.
  // Authenticate parses the body again and verifies it in the matching mode.
  const bool by_key = signed_by->key.has_value();
  if (auto ok = Authenticate(r, by_key); !ok) return base::Fail(ok.error());
  auto payload = PayloadObject(r.signed_request);
  if (!payload) return base::Fail(payload.error());
  auto request = ParseRevocation(*payload);
  if (!request) return base::Fail(request.error());
  Requester requester;
  if (by_key) {
    requester.key = r.signed_request.key->public_key();
    // A bare key has no account, so its thumbprint names the requester in the log and audit
    // record.
    requester.identity = "acme://certificateKey/{" + Thumbprint(*requester.key).value_or("") + "}";
  } else {
    requester.account_id = r.account.id;
    requester.identity = AccountIdentity(r.account);
  }
  if (auto revoked = revoker_.Revoke(*request, requester); !revoked) {
    return base::Fail(revoked.error());
  }
  runtime::HttpResponse response;
  response.status = 200;
  return response;
}

// Called by request handlers and by Start. Notifying after the lock is released lets the woken
// worker take it straight away.
void Server::Enqueue(std::string challenge_id) {
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(std::move(challenge_id));
  }
  queue_cv_.notify_one();
}

// Runs until ctx is done, then joins its workers. The queue lives in memory, so after a restart
// the store's "processing" challenges are what tells which work was left.
base::Status Server::Start(const base::Context& ctx) {
  // Challenges that a stopped run had accepted are validated again.
  if (auto pending = options_.store->ListChallengeIDs("processing"); pending) {
    for (std::string& id : *pending) Enqueue(std::move(id));
  } else {
    options_.logger.Error(pending.error(), "failed to list the challenges being validated");
  }
  // Taking the lock for a moment closes a gap: a worker that has tested ctx but not yet gone to
  // sleep would miss the notification and never wake. The registration has to live until the
  // workers are joined.
  base::AfterDoneRegistration wake = ctx.AfterDone([this] {
    { std::lock_guard lock(queue_mu_); }
    queue_cv_.notify_all();
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < std::max(1, options_.validation_workers); ++i) {
    workers.emplace_back([this, &ctx] {
      for (;;) {
        std::string id;
        {
          std::unique_lock lock(queue_mu_);
          // Being done is tested first after waking, so IDs still queued are dropped at shutdown;
          // their challenges stay "processing" in the store for the next start.
          queue_cv_.wait(lock, [&] { return ctx.Done() || !queue_.empty(); });
          if (ctx.Done()) return;
          id = std::move(queue_.front());
          queue_.pop_front();
        }
        // Runs outside the lock, so a slow network check blocks neither the other workers nor
        // Enqueue.
        Validate(ctx, id);
      }
    });
  }
  // The threads use ctx and this object by reference, so they must end before the function
  // returns.
  for (std::thread& worker : workers) worker.join();
  return base::Ok();
}

// Checks one challenge over the network and records the result. If the challenge, authorization or
// account cannot be read, it returns and leaves the challenge as it is.
void Server::Validate(const base::Context& ctx, const std::string& challenge_id) {
  auto challenge = options_.store->GetChallenge(challenge_id);
  if (!challenge) return;
  auto authz = options_.store->GetAuthorization(challenge->authorization_id);
  if (!authz) return;
  auto account = options_.store->GetAccount(authz->account_id);
  if (!account) return;
  // What the client must publish: the token, a dot and the thumbprint of the account's key as it
  // is now.
  const std::string key_authorization = challenge->token + "." + account->thumbprint;
  const int64_t attempts = options_.config.validation ? options_.config.validation->attempts : 1;
  base::Status outcome = base::Ok();
  // At least one check is made, even with attempts at 0. With 3 attempts there is a pause after
  // the first and second, and none after the last.
  for (int64_t attempt = 1; attempt <= std::max<int64_t>(1, attempts); ++attempt) {
    // Each attempt gets the full timeout to itself, and also ends early when the server stops.
    auto [attempt_ctx, cancel] = base::WithTimeout(ctx, timeout_);
    outcome = options_.checker->Check(attempt_ctx, challenge->type, authz->identifier,
                                      challenge->token, key_authorization);
    cancel();
    if (outcome || ctx.Done()) break;
    // A pause in real time: it spaces out attempts, it stamps nothing.
    if (attempt < attempts && ctx.WaitFor(options_.retry_pause)) break;
  }
  if (ctx.Done() && !outcome) return;  // stopping: the challenge stays processing
  Metrics::Get().Validation(challenge->type, outcome.has_value());
  options_.logger.Info("ACME challenge validated", "challenge", challenge->id, "type",
                       challenge->type, "identifier", authz->identifier.value, "valid",
                       outcome.has_value());
  challenge->status = outcome ? "valid" : "invalid";
  if (outcome) {
    challenge->validated = Now();
  } else {
    challenge->error = StoredProblem(outcome.error());
  }
  // The challenge, authorization and order are written in that order. A failed write stops the
  // chain, so the order does not move on a result that was not stored.
  if (auto updated = options_.store->UpdateChallenge(*challenge); !updated) {
    options_.logger.Error(updated.error(), "failed to store the challenge");
    return;
  }
  // One result settles the authorization: a single failed challenge makes it invalid, even if its
  // other challenges were not tried.
  authz->status = outcome ? "valid" : "invalid";
  if (auto updated = options_.store->UpdateAuthorization(*authz); !updated) {
    options_.logger.Error(updated.error(), "failed to store the authorization");
    return;
  }
  // Must follow the authorization's write, because RefreshOrder reads the authorizations back from
  // the store.
  SetOrderFromAuthorization(authz->order_id);
}

// Moves the order to ready or invalid as soon as validation allows, without waiting for the client
// to poll. No client is waiting for an answer here, so a failed refresh is logged; a later request
// for the order refreshes it again.
void Server::SetOrderFromAuthorization(const std::string& order_id) {
  auto order = options_.store->GetOrder(order_id);
  if (!order) return;
  if (auto refreshed = RefreshOrder(*order); !refreshed) {
    options_.logger.Error(refreshed.error(), "failed to update the order", "order", order_id);
  }
}

}  // namespace morwick::acme
