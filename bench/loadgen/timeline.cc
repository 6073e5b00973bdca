/*
 * Counts answers into fixed wall-clock intervals and appends each finished interval to a file as a
 * JSON line. Add fills the map from the callers' threads, while a writer thread wakes once per
 * interval and lets WriteUntil take out what has ended. The mutex guards the map, the position
 * next_ and the stop flag, but not the file, which has one user at a time.
 */
#include "loadgen/timeline.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace morwick::loadgen {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             Timeline::Clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Result<std::unique_ptr<Timeline>> Timeline::Open(const std::string& path,
                                                       std::chrono::milliseconds interval) {
  std::ofstream out(path, std::ios::trunc);
  if (!out) return base::Fail("cannot write the timeline to %s", path);
  const int64_t ms = interval.count() > 0 ? interval.count() : 100;
  // Rounding down puts the starts on multiples of the interval: with 100 ms, 1234567 becomes
  // 1234500. Add rounds the same way, so its keys match next_.
  return std::unique_ptr<Timeline>(
      new Timeline(std::move(out), std::chrono::milliseconds(ms), NowMs() / ms * ms));
}

Timeline::Timeline(std::ofstream out, std::chrono::milliseconds interval, int64_t first)
    : out_(std::move(out)), interval_ms_(interval.count()), next_(first) {
  writer_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      // Waiting releases mu_, so Add can run meanwhile. An early wakeup does no harm, as
      // WriteUntil writes only what is due by the clock.
      stop_cv_.wait_for(lock, std::chrono::milliseconds(interval_ms_));
      lock.unlock();
      // An interval is written one interval after its end: answers that arrived in
      // it have been added by then.
      WriteUntil(NowMs() - interval_ms_);
      lock.lock();
    }
  });
}

Timeline::~Timeline() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // The join must come before the last WriteUntil, which uses out_ without a lock.
  writer_.join();
  // Looking one interval ahead includes the one still running: at 1250 with 100 ms the limit is
  // 1350, so 1200 is written and 1300 is not.
  WriteUntil(NowMs() + interval_ms_);
}

void Timeline::Add(const Answer& answer, Clock::time_point at) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  std::lock_guard lock(mu_);
  // A key below next_ would never be visited by WriteUntil, so a late answer moves up to next_.
  Interval& interval = intervals_[std::max(ms / interval_ms_ * interval_ms_, next_)];
  if (answer.error.empty()) {
    ++interval.ok;
    if (!answer.intermediate.empty()) interval.intermediates.insert(answer.intermediate);
  } else {
    ++interval.errors[answer.error];
  }
}

void Timeline::WriteUntil(int64_t until) {
  std::string lines;
  {
    std::lock_guard lock(mu_);
    for (; next_ + interval_ms_ <= until; next_ += interval_ms_) {
      Interval interval;
      if (auto it = intervals_.find(next_); it != intervals_.end()) {
        interval = std::move(it->second);
        intervals_.erase(it);
      }
      lines += nlohmann::json{{"t", next_},
                              {"ok", interval.ok},
                              {"errors", interval.errors},
                              {"intermediates", interval.intermediates}}
                   .dump() +
               "\n";
    }
  }
  // Written after mu_ is released, so slow file output does not hold up Add. The flush lets a
  // reader follow the file during the run.
  out_ << lines << std::flush;
}

}  // namespace morwick::loadgen
