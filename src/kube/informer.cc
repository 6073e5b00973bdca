/*
 * Keeps a local copy of one resource's objects across all namespaces and tells handlers which keys
 * changed. Run lists once, then watches from the list's version; each watch event updates the
 * cache, and a watch that ends resumes from the last version seen. A new list is needed just when
 * the server no longer has that version. mu_ guards the cache and its version together, and
 * handlers are called after it is released.
 */
#include "kube/informer.h"

#include <random>

#include "kube/api_error.h"

namespace morwick::kube {
namespace {

// Waits double from here: 0.5, 1, 2, 4, 8, 16 and then 30 seconds, as 32 is over the maximum.
constexpr auto kMinBackoff = std::chrono::milliseconds(500);
constexpr auto kMaxBackoff = std::chrono::seconds(30);

// Gives "" for a missing or non-string version, which callers take as unknown.
std::string VersionOf(const nlohmann::json& object) {
  const auto& metadata = object.is_object() ? object.value("metadata", nlohmann::json::object())
                                            : nlohmann::json::object();
  const auto it = metadata.find("resourceVersion");
  return it != metadata.end() && it->is_string() ? it->get<std::string>() : "";
}

// Watches end on the server's side after five to ten minutes, so that no
// connection stays open for ever through proxies and load balancers.
int WatchTimeoutSeconds() {
  // One generator per thread, so informers on different threads need no lock; the random length
  // also spreads their reconnects.
  static thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(300, 600)(rng);
}

}  // namespace

Informer::Informer(std::shared_ptr<Client> client, Resource resource, log::Logger logger,
                   const FrameworkMetrics* metrics, const base::Clock& clock)
    : client_(std::move(client)),
      resource_(std::move(resource)),
      logger_(logger.WithValues("resource", resource_.String())),
      metrics_(metrics),
      clock_(clock) {}

// Notify reads handlers_ without a lock, so add handlers before Run starts.
void Informer::AddHandler(Handler handler) { handlers_.push_back(std::move(handler)); }

// Callers release mu_ first, so a handler may call Get or List, which take it.
void Informer::Notify(const std::string& key) {
  for (const Handler& h : handlers_) h(key);
}

void Informer::SetUp(bool up) {
  if (metrics_ != nullptr)
    metrics_->watch_up->Add({{"resource", resource_.String()}}).Set(up ? 1 : 0);
}

std::optional<nlohmann::json> Informer::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  // A copy, so the caller's object does not change when the cache does.
  return it->second;
}

std::vector<nlohmann::json> Informer::List() const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  out.reserve(cache_.size());
  for (const auto& [key, object] : cache_) out.push_back(object);
  return out;
}

// Replaces the cache with a fresh list and notifies just the keys that differ. With a and b
// cached, and a list holding a newer a and a new c, it notifies a, c and then b, which is gone.
// This also reports changes missed while no watch was running.
base::Status Informer::Relist(const base::Context& ctx) {
  base::Result<ListResult> list = client_->List(ctx, resource_, "");
  if (!list) return std::unexpected(list.error());
  if (metrics_ != nullptr) metrics_->relists->Add({{"resource", resource_.String()}}).Increment();
  std::map<std::string, nlohmann::json> next;
  for (nlohmann::json& item : list->items) {
    const std::string key = ObjectKey(item);
    if (key.empty()) continue;
    next.emplace(key, std::move(item));
  }
  std::vector<std::string> changed;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, object] : next) {
      auto it = cache_.find(key);
      if (it == cache_.end() || VersionOf(it->second) != VersionOf(object)) changed.push_back(key);
    }
    for (const auto& [key, object] : cache_) {
      if (!next.contains(key)) changed.push_back(key);
    }
    // Cache and version change under one lock, so the next watch starts from the state that the
    // cache holds.
    cache_ = std::move(next);
    resource_version_ = list->resource_version;
  }
  logger_.V(1).Info("listed", "objects", cache_.size(), "resourceVersion", list->resource_version);
  for (const std::string& key : changed) Notify(key);
  return base::Ok();
}

// Runs one watch from the stored version until it ends, applying events in the order they arrive.
base::Status Informer::WatchOnce(const base::Context& ctx) {
  WatchOptions options;
  {
    std::lock_guard lock(mu_);
    options.resource_version = resource_version_;
  }
  options.allow_bookmarks = true;
  options.timeout_seconds = WatchTimeoutSeconds();
  SetUp(true);
  base::Status status =
      client_->Watch(ctx, resource_, "", options, [&](WatchEvent event) -> base::Status {
        if (metrics_ != nullptr) {
          metrics_->watch_events->Add({{"resource", resource_.String()}, {"type", event.type}})
              .Increment();
        }
        // Read before the object is moved into the cache below.
        const std::string version = VersionOf(event.object);
        // A bookmark carries a newer version but no change, so it moves the restart point and
        // notifies nobody.
        if (event.type == "BOOKMARK") {
          std::lock_guard lock(mu_);
          if (!version.empty()) resource_version_ = version;
          return base::Ok();
        }
        const std::string key = ObjectKey(event.object);
        if (key.empty()) {
          logger_.Error(nullptr, "skipping a watch event without an object name", "type",
                        event.type);
          return base::Ok();
        }
        {
          std::lock_guard lock(mu_);
          if (event.type == "DELETED") {
            cache_.erase(key);
          } else if (event.type == "ADDED" || event.type == "MODIFIED") {
            cache_[key] = std::move(event.object);
          } else {
            // The error ends the watch with the stored version unchanged; Run then backs off and
            // watches again from there.
            return base::Fail("unknown watch event type %q", event.type);
          }
          if (!version.empty()) resource_version_ = version;
        }
        // Deletions are notified too; a handler that looks up the key then finds nothing.
        Notify(key);
        return base::Ok();
      });
  SetUp(false);
  return status;
}

void Informer::Run(const base::Context& ctx) {
  // Shared by list and watch failures. A successful list does not reset it; a watch that the
  // server closes normally does.
  base::Duration backoff = kMinBackoff;
  bool need_list = true;
  const auto restart = [&](const char* reason) {
    if (metrics_ != nullptr) {
      metrics_->watch_restarts->Add({{"resource", resource_.String()}, {"reason", reason}})
          .Increment();
    }
  };
  while (!ctx.Done()) {
    if (need_list) {
      if (base::Status s = Relist(ctx); !s) {
        if (ctx.Done()) break;
        logger_.Error(s.error(), "failed to list; retrying", "retryAfter", backoff);
        // need_list is still true, so the next round lists again.
        clock_.Sleep(ctx, backoff);
        backoff = std::min<base::Duration>(backoff * 2, kMaxBackoff);
        continue;
      }
      need_list = false;
      // Reached after each successful list, when the cache is filled and the handlers have been
      // told.
      synced_.Notify();
    }
    base::Status s = WatchOnce(ctx);
    if (ctx.Done()) break;
    if (s) {
      logger_.V(2).Info("watch closed by the server; watching again");
      restart("closed");
      backoff = kMinBackoff;
    } else if (IsGone(s.error())) {
      logger_.Info("watch expired; listing again", "reason", s.error().message());
      restart("expired");
      need_list = true;
    } else {
      // Other failures keep the cache and version, so the next watch resumes where this one
      // stopped.
      logger_.Error(s.error(), "watch failed; watching again", "retryAfter", backoff);
      restart("error");
      clock_.Sleep(ctx, backoff);
      backoff = std::min<base::Duration>(backoff * 2, kMaxBackoff);
    }
  }
}

}  // namespace morwick::kube
