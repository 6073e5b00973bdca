// A small Kubernetes API client: JSON objects over HTTPS with client-side rate limiting.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "kube/rate_limiter.h"
#include "kube/resource.h"
#include "kube/rest_config.h"
#include "kube/transport.h"

namespace morwick::kube {

struct ClientOptions {
  double qps = 20;
  int burst = 30;
  std::string user_agent;                             // empty: "morwick/" and the version
  base::Duration timeout = std::chrono::seconds(30);  // per request, watches excepted
};

struct ListResult {
  std::vector<nlohmann::json> items;
  std::string resource_version;  // of the list, to start a watch from
};

// One event of a watch: "ADDED", "MODIFIED", "DELETED" or "BOOKMARK" with its object.
struct WatchEvent {
  std::string type;
  nlohmann::json object;
};

struct WatchOptions {
  std::string resource_version;  // start after this version
  bool allow_bookmarks = true;
  int timeout_seconds = 0;  // asks the server to end the watch; 0: server default
};

// Errors of answers other than 2xx carry StatusError (api_error.h). Objects are
// passed and returned whole, so fields this client does not know survive an update.
// Thread safety: safe for concurrent use.
class Client {
 public:
  Client(std::shared_ptr<Transport> transport, const ClientOptions& options);

  // A client for `config` on libcurl.
  static base::Result<std::shared_ptr<Client>> New(const RestConfig& config,
                                                   const ClientOptions& options = {});

  base::Result<nlohmann::json> Get(const base::Context& ctx, const Resource& resource,
                                   const std::string& ns, const std::string& name);
  // Every object of the resource in `ns` (all namespaces when empty), read in pages.
  base::Result<ListResult> List(const base::Context& ctx, const Resource& resource,
                                const std::string& ns);
  // Creates the object in `ns` (ignored for cluster-scoped resources).
  base::Result<nlohmann::json> Create(const base::Context& ctx, const Resource& resource,
                                      const std::string& ns, const nlohmann::json& object);
  // Replaces the object (PUT); its metadata.resourceVersion makes the write conditional,
  // so a stale object gets 409 Conflict. `subresource` is "", "status" or "approval".
  base::Result<nlohmann::json> Update(const base::Context& ctx, const Resource& resource,
                                      const nlohmann::json& object,
                                      const std::string& subresource = "");
  // Creates a subresource of an object (POST), such as a ServiceAccount's "token"
  // (a TokenRequest); returns the server's answer.
  base::Result<nlohmann::json> CreateSubresource(const base::Context& ctx, const Resource& resource,
                                                 const std::string& ns, const std::string& name,
                                                 const std::string& subresource,
                                                 const nlohmann::json& object);
  // Server-side apply of `object` (which names itself) to the object or its
  // `subresource`, owned by `field_manager`; `force` takes over fields that other
  // managers own.
  base::Result<nlohmann::json> Apply(const base::Context& ctx, const Resource& resource,
                                     const nlohmann::json& object, const std::string& subresource,
                                     const std::string& field_manager, bool force);
  base::Status Delete(const base::Context& ctx, const Resource& resource, const std::string& ns,
                      const std::string& name);

  // Watches the resource in `ns` and hands each event to `on_event` until the server
  // ends the watch or `ctx` ends (both success), or `on_event` fails. An "ERROR"
  // event becomes an error carrying its Status (410 for a resource version that is
  // too old).
  base::Status Watch(const base::Context& ctx, const Resource& resource, const std::string& ns,
                     const WatchOptions& options,
                     const std::function<base::Status(WatchEvent)>& on_event);

 private:
  base::Result<nlohmann::json> Call(const base::Context& ctx, HttpRequest request);

  std::shared_ptr<Transport> transport_;
  const ClientOptions options_;
  TokenBucket limiter_;
};

// "namespace/name", or "name" for cluster-scoped objects: the key of the caches and queues.
std::string ObjectKey(const nlohmann::json& object);

}  // namespace morwick::kube
