/*
 * Hands keys to workers, with all state behind one mutex. An added key enters dirty_ and queue_,
 * Get moves it to processing_, and Done releases it, queueing it again if it was re-added
 * meanwhile. Delayed keys wait in delayed_, ordered by time, until a Get call finds them due, so
 * no timer thread is needed.
 */
#include "kube/work_queue.h"

#include <algorithm>

namespace morwick::kube {

WorkQueue::WorkQueue(base::Duration base_delay, base::Duration max_delay)
    : base_delay_(base_delay), max_delay_(max_delay) {}

void WorkQueue::AddLocked(const std::string& key) {
  if (shutting_down_ || dirty_.contains(key)) return;
  dirty_.insert(key);
  if (processing_.contains(key)) return;
  queue_.push_back(key);
  cv_.notify_one();
}

void WorkQueue::Add(const std::string& key) {
  std::lock_guard lock(mu_);
  AddLocked(key);
}

void WorkQueue::AddAfter(const std::string& key, base::Duration delay) {
  if (delay <= base::Duration::zero()) return Add(key);
  std::lock_guard lock(mu_);
  if (shutting_down_) return;
  const auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  if (auto it = delayed_at_.find(key); it != delayed_at_.end()) {
    if (it->second <= at) return;
    // Several keys can share a due time, so the entry is found by key within that range.
    for (auto [b, e] = delayed_.equal_range(it->second); b != e; ++b) {
      if (b->second == key) {
        delayed_.erase(b);
        break;
      }
    }
  }
  delayed_at_[key] = at;
  delayed_.emplace(at, key);
  // The new entry may be due before the time that sleeping workers wait for, so they must work it
  // out again.
  cv_.notify_all();
}

void WorkQueue::AddRateLimited(const std::string& key) {
  base::Duration delay;
  {
    std::lock_guard lock(mu_);
    const int n = failures_[key]++;
    // With the default delays the first call waits 5 ms and the fourth 40 ms (5 * 2^3). From the
    // nineteenth the 1000 s cap holds, as 5 ms * 2^18 is about 1311 s.
    delay =
        n >= 40 ? max_delay_ : std::min(max_delay_, base_delay_ * (int64_t{1} << std::min(n, 30)));
  }
  AddAfter(key, delay);
}

void WorkQueue::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  failures_.erase(key);
}

int WorkQueue::NumRequeues(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  return it == failures_.end() ? 0 : it->second;
}

void WorkQueue::PromoteDueLocked(Clock::time_point now) {
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    const std::string key = delayed_.begin()->second;
    delayed_.erase(delayed_.begin());
    delayed_at_.erase(key);
    AddLocked(key);
  }
}

std::optional<std::string> WorkQueue::Get(const base::Context& ctx) {
  // Wakes this waiter when the context ends.
  base::AfterDoneRegistration wake = ctx.AfterDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  // Declared after `wake`, so it is released before `wake` is destroyed; the callback needs mu_
  // too.
  std::unique_lock lock(mu_);
  while (true) {
    // Shutdown does not drain the queue: keys still in it are not handed out.
    if (shutting_down_ || ctx.Done()) return std::nullopt;
    PromoteDueLocked(Clock::now());
    if (!queue_.empty()) break;
    if (delayed_.empty()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, delayed_.begin()->first);
    }
  }
  std::string key = std::move(queue_.front());
  queue_.pop_front();
  processing_.insert(key);
  // Cleared at hand-out, not in Done, so an Add during the work marks the key again and is not
  // lost.
  dirty_.erase(key);
  return key;
}

void WorkQueue::Done(const std::string& key) {
  std::lock_guard lock(mu_);
  processing_.erase(key);
  if (dirty_.contains(key) && !shutting_down_) {
    queue_.push_back(key);
    cv_.notify_one();
  }
}

void WorkQueue::ShutDown() {
  std::lock_guard lock(mu_);
  shutting_down_ = true;
  cv_.notify_all();
}

size_t WorkQueue::Len() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace morwick::kube
