// An OpenID Connect provider and JWK Set server for tests and local runs: serves a
// discovery document and a JWK Set over HTTPS (with its own self-signed certificate)
// or plain HTTP, mints tokens with its current signing key, rotates keys on demand,
// counts fetches and injects faults.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/jose_algorithm.h"
#include "base/context.h"
#include "base/error.h"
#include "keys/in_memory_key.h"
#include "runtime/http.h"
#include "runtime/http_client.h"
#include "runtime/server.h"

namespace morwick::fakes::oidc {

struct ProviderOptions {
  // HTTPS with a self-signed certificate for "localhost" and 127.0.0.1 (RootPEM), or
  // plain HTTP.
  bool https = true;
  // TCP port on 0.0.0.0; 0 chooses a free one.
  int port = 0;
  // The host written into URLs.
  std::string host = "127.0.0.1";
  // Appended to the base URL to form the issuer ("" or "/" or "/tenant").
  std::string issuer_path = {};
  // The algorithm of the signing keys (decides the key type).
  auth::Algorithm algorithm = auth::Algorithm::kES256;
  // The discovery document's "id_token_signing_alg_values_supported"; empty leaves
  // the member out.
  std::vector<std::string> announced_algorithms = {};
};

// A canned answer that replaces the normal one of an endpoint.
struct Fault {
  int status = 200;
  // The body sent; with `content_type`.
  std::string body = {};
  std::string content_type = "application/json";
  // Waits this long before answering (cut short when the request is cancelled).
  std::chrono::milliseconds delay{0};
  // How many requests get the fault; negative: every request until cleared.
  int times = -1;
  // Only delay, then give the normal answer (status and body are not used).
  bool delay_only = false;
};

enum class Endpoint { kDiscovery, kJWKS };

// Thread safety: every operation is safe for concurrent use.
class Provider {
 public:
  // Starts serving on a task of its own and returns once listening.
  static base::Result<std::unique_ptr<Provider>> Start(const ProviderOptions& options);
  // Stops serving and waits for the server's task.
  ~Provider();

  // "https://127.0.0.1:<port>" (or http).
  std::string BaseURL() const;
  // BaseURL() + issuer_path: the discovery base and the "iss" of minted tokens.
  std::string Issuer() const;
  // Where the JWK Set is served.
  std::string JWKSURL() const;
  // The server certificate (a self-signed CA) as PEM; empty for plain HTTP.
  const std::string& RootPEM() const { return root_pem_; }
  int Port() const { return port_; }
  // A new HTTP client that trusts the provider's certificate.
  std::shared_ptr<runtime::HttpRoundTripper> NewClient() const;

  // A token signed by the current key (header "kid" its key id) with `claims`; "iss"
  // is set to Issuer() and "iat"/"exp" to now and now + `lifetime` unless `claims`
  // has them.
  base::Result<std::string> Mint(nlohmann::json claims,
                                 std::chrono::seconds lifetime = std::chrono::hours(1)) const;
  // A new signing key; the key set then holds only the new key (or both, when
  // `keep_old`). Returns the new key id.
  std::string RotateKey(bool keep_old = false);
  std::string CurrentKeyID() const;
  // The current signing key, for tests that sign their own variations.
  std::shared_ptr<keys::InMemoryKey> CurrentKey() const;

  // Requests answered (faults included) per endpoint.
  int Fetches(Endpoint endpoint) const;
  void InjectFault(Endpoint endpoint, Fault fault);
  void ClearFaults();
  // Replaces members of the discovery document (for example a different "issuer").
  void OverrideDiscovery(nlohmann::json members);

 private:
  struct SigningKey {
    std::string kid;
    std::shared_ptr<keys::InMemoryKey> key;
  };

  explicit Provider(ProviderOptions options) : options_(std::move(options)) {}
  runtime::HttpResponse Serve(Endpoint endpoint, const runtime::HttpRequest& request);
  nlohmann::json Discovery() const;
  nlohmann::json KeySet() const;
  SigningKey NewKey();

  const ProviderOptions options_;
  std::string root_pem_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::vector<SigningKey> keys_;    // guarded by mu_; the last one signs
  int next_key_ = 1;                // guarded by mu_
  std::optional<Fault> faults_[2];  // guarded by mu_
  int fetches_[2] = {0, 0};         // guarded by mu_
  nlohmann::json discovery_override_ = nlohmann::json::object();  // guarded by mu_

  std::shared_ptr<runtime::Server> server_;
  base::CancelFunc stop_;
  std::thread thread_;
};

}  // namespace morwick::fakes::oidc
