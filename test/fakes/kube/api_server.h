// An emulator of the Kubernetes API server over HTTPS for tests and local trials:
// bearer-token authentication; impersonation (Impersonate-User) checked against a
// table of access rules; discovery; get, list, create, update, delete and watch
// (with resource versions, bookmarks and 410 for a too-old version) of cert-manager
// CertificateRequests, CertificateSigningRequests (with the status and approval
// subresources), Leases, Events, Secrets, ServiceAccounts (with TokenRequests),
// Namespaces, CustomResourceDefinitions and morwick.io TalvexConnections (with
// server-side apply of their status); and fault injection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "fakes/kube/access_rules.h"
#include "fakes/kube/store.h"

namespace morwick::fakes::kube {

struct ApiServerOptions {
  int port = 0;       // 0: any free port on 127.0.0.1
  std::string token;  // required bearer token; empty: a random one
  base::Duration bookmark_interval = std::chrono::seconds(5);
  // What impersonated users may do.
  std::vector<AccessRule> access_rules = DefaultAccessRules();
};

// Thread safety: safe for concurrent use.
class ApiServer {
 public:
  static base::Result<std::unique_ptr<ApiServer>> Start(const ApiServerOptions& options);
  ~ApiServer();

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& token() const { return token_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // A kubeconfig for this server: its CA, the token, current context "emulator".
  std::string Kubeconfig() const;
  base::Status WriteKubeconfig(const std::string& path) const;

  // Direct access to the objects, bypassing authentication and faults.
  Store& store() { return *store_; }

  // Fault injection.
  void DropWatches();                       // ends every open watch abruptly
  // The next `count` API calls whose method is `method` (any when empty) and whose
  // path starts with `path_prefix` fail with `http_code`; other calls are answered.
  void FailNext(int count, int http_code, std::string method = "", std::string path_prefix = "");
  void SetLatency(base::Duration latency);  // added before every answer
  void SetAccessRules(std::vector<AccessRule> rules);
  // Closes the listener and every connection, then listens again on the same
  // port with the same objects.
  base::Status Restart();
  // Closes the listener and every connection (also done by the destructor).
  void Stop();

  // Number of API calls answered, by method and path prefix, for tests.
  int Calls(const std::string& method, const std::string& path_prefix) const;

 private:
  struct Impl;
  ApiServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string token_;
  std::string ca_pem_;
  std::shared_ptr<Store> store_;
};

}  // namespace morwick::fakes::kube
