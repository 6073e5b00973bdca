// An informer: a local cache of one resource kept current by list and watch,
// telling a handler the key of every object that changed.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/notification.h"
#include "kube/client.h"
#include "kube/resource.h"
#include "kube/watch_metrics.h"
#include "log/logger.h"

namespace morwick::kube {

// Thread safety: safe for concurrent use; Run is called once.
class Informer {
 public:
  using Handler = std::function<void(const std::string& key)>;

  // Watches `resource` in all namespaces. `metrics` may be null.
  Informer(std::shared_ptr<Client> client, Resource resource, log::Logger logger,
           const FrameworkMetrics* metrics, const base::Clock& clock = base::SystemClock());

  // REQUIRES: called before Run.
  void AddHandler(Handler handler);

  // Lists, then watches from the list's version; after a watch ends it watches
  // again from the last version seen (bookmarks included), and lists again when
  // that version has expired (410 Gone). Failures are logged and retried with
  // back-off. Returns when `ctx` ends.
  void Run(const base::Context& ctx);

  // Waits until the first list has filled the cache; fails when `ctx` ends first.
  base::Status WaitForSync(const base::Context& ctx) const { return synced_.Wait(ctx); }

  // The cached object of `key` ("namespace/name" or "name").
  std::optional<nlohmann::json> Get(const std::string& key) const;
  // Every cached object, in key order.
  std::vector<nlohmann::json> List() const;

  const Resource& resource() const { return resource_; }

 private:
  base::Status Relist(const base::Context& ctx);
  base::Status WatchOnce(const base::Context& ctx);
  void Notify(const std::string& key);
  void SetUp(bool up);

  const std::shared_ptr<Client> client_;
  const Resource resource_;
  const log::Logger logger_;
  const FrameworkMetrics* metrics_;
  const base::Clock& clock_;
  std::vector<Handler> handlers_;
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> cache_;
  std::string resource_version_;  // the last version seen; guarded by mu_
  base::Notification synced_;
};

}  // namespace morwick::kube
