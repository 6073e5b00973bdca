/*
 * Runs an HTTP or HTTPS server that answers two fixed paths, a discovery document and a key set,
 * both built per request from in-memory state. Start creates the first key, routes both paths to
 * Serve, runs the server on its own thread and records the port before handing the object out.
 * Keys, faults, counters and discovery overrides sit behind mu_, so tests can change them while
 * requests are being served. Mint signs with the last entry of keys_, the list KeySet publishes,
 * so a token can be matched by its key id until a rotation drops that key.
 */
#include "fakes/oidc/oidc_provider.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "auth/jwk.h"
#include "auth/jws.h"
#include "base/format.h"
#include "log/global.h"
#include "runtime/http_server.h"
#include "runtime/router.h"
#include "runtime/tls.h"
#include "testing/throwaway_cert.h"

namespace morwick::fakes::oidc {
namespace {

using json = nlohmann::json;

class FixedTls final : public runtime::TlsConfigProvider {
 public:
  explicit FixedTls(testing::ThrowawayCert cert) : cert_(std::move(cert)) {}
  base::Result<runtime::TlsCredentials> GetCertificate(const runtime::ClientHelloInfo&) override {
    return runtime::TlsCredentials{{cert_.cert}, cert_.key};
  }
  int MinVersion() const override { return 771; }

 private:
  testing::ThrowawayCert cert_;
};

// RSA keys get 2048 bits, ECDSA keys the curve from the algorithm's traits, and whatever is
// neither becomes Ed25519.
base::Result<std::shared_ptr<keys::InMemoryKey>> GenerateFor(auth::Algorithm alg) {
  const auth::AlgorithmTraits traits = auth::TraitsOf(alg);
  switch (traits.key_algorithm) {
    case keys::PublicKeyAlgorithm::kRSA:
      return keys::GenerateRSAKey(2048);
    case keys::PublicKeyAlgorithm::kECDSA:
      return keys::GenerateECKey(traits.curve);
    default:
      return keys::GenerateEd25519Key();
  }
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Result<std::unique_ptr<Provider>> Provider::Start(const ProviderOptions& options) {
  std::unique_ptr<Provider> p(new Provider(options));
  p->keys_.push_back(p->NewKey());
  if (!p->keys_.back().key) return base::Fail("failed to generate the signing key");
  // The handlers capture the plain address, which stays the same when the unique_ptr is returned
  // to the caller.
  Provider* raw = p.get();
  // The discovery document lives below the issuer, whose path may end with "/".
  std::string discovery_path = options.issuer_path;
  // Keeps the join below from doubling the slash: "/tenant/" gives
  // "/tenant/.well-known/openid-configuration", and "/" gives the same path as an empty issuer
  // path.
  if (discovery_path.ends_with('/')) discovery_path.pop_back();
  discovery_path += "/.well-known/openid-configuration";
  runtime::HttpHandler handler = runtime::ExactRouter({
      {discovery_path,
       [raw](const runtime::HttpRequest& r) { return raw->Serve(Endpoint::kDiscovery, r); }},
      {"/jwks", [raw](const runtime::HttpRequest& r) { return raw->Serve(Endpoint::kJWKS, r); }},
  });
  const log::Logger logger = log::ProcessLogger().WithName("fake-oidc");
  if (options.https) {
    testing::ThrowawayCert cert =
        testing::MakeThrowawayCert(options.host == "127.0.0.1" ? "localhost" : options.host);
    // Must be copied before cert is moved into the TLS provider in the next statement.
    p->root_pem_ = cert.pem;
    p->server_ = runtime::ServeHTTPSoverTCP(logger, handler, options.port,
                                            std::make_shared<FixedTls>(std::move(cert)));
  } else {
    p->server_ = runtime::ServeHTTPoverTCP(logger, handler, options.port);
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  p->stop_ = cancel;
  p->thread_ = std::thread([server = p->server_, ctx = ctx] { (void)server->Start(ctx); });
  auto [wait_ctx, wait_cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto ready = p->server_->WaitForReady(wait_ctx);
  wait_cancel();
  // Returning an error destroys p, and its destructor cancels ctx and joins the thread started
  // above.
  if (!ready) return base::Fail("fake OIDC provider did not start: %w", ready.error());
  auto port = p->server_->Port();
  if (!port) return base::Fail(port.error());
  p->port_ = *port;
  return p;
}

Provider::~Provider() {
  // Cancel comes before join because the thread sits in the server's Start. Both checks matter
  // when Provider::Start gives up before it has set either member.
  if (stop_) stop_();
  if (thread_.joinable()) thread_.join();
}

std::string Provider::BaseURL() const {
  return base::Sprintf("%s://%s:%d", options_.https ? "https" : "http", options_.host, port_);
}

std::string Provider::Issuer() const { return BaseURL() + options_.issuer_path; }

std::string Provider::JWKSURL() const { return BaseURL() + "/jwks"; }

std::shared_ptr<runtime::HttpRoundTripper> Provider::NewClient() const {
  runtime::HttpClientOptions options;
  options.root_pem = root_pem_;
  auto client = runtime::NewHttpClient(options);
  return client ? *client : nullptr;
}

// Takes no lock itself: RotateKey calls it with mu_ held, and Start before the server thread
// exists. The counter only grows, so ids run key-1, key-2 and are not reused after a rotation.
Provider::SigningKey Provider::NewKey() {
  auto key = GenerateFor(options_.algorithm);
  return {base::Sprintf("key-%d", next_key_++), key ? *key : nullptr};
}

std::string Provider::RotateKey(bool keep_old) {
  std::lock_guard lock(mu_);
  // Clearing and pushing under one lock keeps other threads from seeing keys_ empty, which the
  // calls to back() rely on.
  if (!keep_old) keys_.clear();
  keys_.push_back(NewKey());
  return keys_.back().kid;
}

std::string Provider::CurrentKeyID() const {
  std::lock_guard lock(mu_);
  return keys_.back().kid;
}

std::shared_ptr<keys::InMemoryKey> Provider::CurrentKey() const {
  std::lock_guard lock(mu_);
  return keys_.back().key;
}

base::Result<std::string> Provider::Mint(json claims, std::chrono::seconds lifetime) const {
  SigningKey key;
  {
    // Copies the id and the shared pointer together, so signing runs without the lock and a
    // concurrent rotation can neither mix two keys nor free this one.
    std::lock_guard lock(mu_);
    key = keys_.back();
  }
  const int64_t now = UnixNow();
  if (!claims.contains("iss")) claims["iss"] = Issuer();
  if (!claims.contains("iat")) claims["iat"] = now;
  // Counted from the current time even when the claims bring their own "iat". At now = 1000 a
  // lifetime of 60 s gives 1060, and a negative lifetime gives a token that has already expired.
  if (!claims.contains("exp")) claims["exp"] = now + lifetime.count();
  return auth::SignCompactJWS(*key.key, options_.algorithm, claims.dump(), {key.kid, "JWT"});
}

int Provider::Fetches(Endpoint endpoint) const {
  std::lock_guard lock(mu_);
  return fetches_[static_cast<int>(endpoint)];
}

void Provider::InjectFault(Endpoint endpoint, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[static_cast<int>(endpoint)] = std::move(fault);
}

void Provider::ClearFaults() {
  std::lock_guard lock(mu_);
  for (auto& f : faults_) f.reset();
}

void Provider::OverrideDiscovery(json members) {
  std::lock_guard lock(mu_);
  // Overrides add up over calls, the later value winning for the same member. A null value is
  // served as null and does not remove the member.
  discovery_override_.update(members);
}

json Provider::Discovery() const {
  json doc = {{"issuer", Issuer()},
              {"jwks_uri", JWKSURL()},
              {"authorization_endpoint", BaseURL() + "/authorize"},
              {"response_types_supported", {"id_token"}},
              {"subject_types_supported", {"public"}}};
  if (!options_.announced_algorithms.empty()) {
    doc["id_token_signing_alg_values_supported"] = options_.announced_algorithms;
  }
  // Applied last so overrides win over the computed members; Issuer() and the "iss" of minted
  // tokens stay as they were.
  doc.update(discovery_override_);
  return doc;
}

// The caller holds mu_, as for Discovery. Starting from an explicit array makes "keys" an empty
// list, not null, when no key converts.
json Provider::KeySet() const {
  json set = json::array();
  for (const SigningKey& k : keys_) {
    auto jwk =
        auth::PublicJWK(k.key->Public(), k.kid, auth::AlgorithmName(options_.algorithm), "sig");
    if (jwk) set.push_back(*jwk);
  }
  return {{"keys", set}};
}

runtime::HttpResponse Provider::Serve(Endpoint endpoint, const runtime::HttpRequest& request) {
  std::optional<Fault> fault;
  json body;
  {
    std::lock_guard lock(mu_);
    ++fetches_[static_cast<int>(endpoint)];
    std::optional<Fault>& slot = faults_[static_cast<int>(endpoint)];
    if (slot) {
      // Copied before counting down, so the request that uses up the fault still gets it: with
      // times = 1 the slot is emptied here and the next request is answered normally.
      fault = slot;
      if (slot->times > 0 && --slot->times == 0) slot.reset();
    }
    // Built before the delay, so a delayed answer shows the keys and overrides as they were when
    // the request arrived.
    if (!fault || fault->delay_only) body = endpoint == Endpoint::kJWKS ? KeySet() : Discovery();
  }
  // Waits outside the lock so that other requests, Mint and ClearFaults are not held up.
  if (fault && fault->delay.count() > 0) request.context.WaitFor(fault->delay);
  runtime::HttpResponse response;
  if (fault && !fault->delay_only) {
    response.status = fault->status;
    response.body = fault->body;
    response.headers.Set("Content-Type", fault->content_type);
    return response;
  }
  response.body = body.dump();
  response.headers.Set("Content-Type", "application/json");
  return response;
}

}  // namespace morwick::fakes::oidc
