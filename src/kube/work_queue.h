// The reconcile queue: keys to work on, each at most once in the queue and never
// worked on by two workers at once, with delayed and rate-limited re-adding.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/duration.h"

namespace morwick::kube {

// Thread safety: safe for concurrent use.
class WorkQueue {
 public:
  // Per-key back-off for AddRateLimited: base * 2^failures, capped.
  explicit WorkQueue(base::Duration base_delay = std::chrono::milliseconds(5),
                     base::Duration max_delay = std::chrono::seconds(1000));

  // Queues `key` unless it is already waiting. A key being worked on is queued
  // again once Done is called for it.
  void Add(const std::string& key);
  // Adds `key` after `delay` (at once when not positive). An earlier pending
  // delayed add of the same key wins.
  void AddAfter(const std::string& key, base::Duration delay);
  // Adds `key` after its back-off, which doubles with every call until Forget.
  void AddRateLimited(const std::string& key);
  void Forget(const std::string& key);
  int NumRequeues(const std::string& key) const;

  // The next key, blocking until one is ready; nullopt when `ctx` ends or after ShutDown.
  // REQUIRES: Done(key) once the work on the returned key is finished.
  std::optional<std::string> Get(const base::Context& ctx);
  void Done(const std::string& key);
  void ShutDown();
  // Keys waiting (not counting delayed ones).
  size_t Len() const;

 private:
  using Clock = std::chrono::steady_clock;
  void AddLocked(const std::string& key);
  void PromoteDueLocked(Clock::time_point now);

  const base::Duration base_delay_;
  const base::Duration max_delay_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::set<std::string> dirty_;       // queued or to be queued after Done
  std::set<std::string> processing_;  // handed out by Get, not yet Done
  std::multimap<Clock::time_point, std::string> delayed_;
  std::map<std::string, Clock::time_point> delayed_at_;
  std::map<std::string, int> failures_;
  bool shutting_down_ = false;
};

}  // namespace morwick::kube
