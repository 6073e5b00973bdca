/*
 * Runs a load over a set of channels and reports on it, in one of two ways. With a rate of zero or
 * less the loop is closed: each channel sends its next request as soon as the last one completes.
 * With a positive rate it is open: requests are due at fixed times, and those that find no idle
 * channel queue in a backlog. Complete, called on transport threads, records each result and
 * starts the channel's next request, while Finish waits until no channel is busy.
 */
#include "loadgen/driver.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace morwick::loadgen {
namespace {

using Clock = std::chrono::steady_clock;

// The shared state of one run. Completions arrive on transport threads.
class Run {
 public:
  Run(const std::vector<std::shared_ptr<Channel>>& channels, const Schedule& schedule,
      const Inspect& inspect)
      : channels_(channels), schedule_(schedule), inspect_(inspect) {}

  Report Closed() {
    Begin();
    {
      std::lock_guard lock(mu_);
      // Set for all channels before the first Issue; counting up one by one would let an early
      // completion bring busy_ to zero too soon.
      busy_ = channels_.size();
    }
    for (size_t i = 0; i < channels_.size(); ++i) Issue(i, Clock::now());
    return Finish();
  }

  Report Open() {
    Begin();
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < channels_.size(); ++i) idle_.push_back(i);
    }
    const std::chrono::duration<double> interval(1.0 / schedule_.rate);
    for (uint64_t n = 0;; ++n) {
      // Computed from the start and not from the previous request, so delays don't add up: at a
      // rate of 50, request 100 is due 2 s after the start.
      const auto intended =
          start_ + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(n));
      if (intended >= end_) break;
      std::this_thread::sleep_until(intended);
      std::unique_lock lock(mu_);
      if (idle_.empty()) {
        // Keeps the intended time, so that the latency recorded later includes the wait for a free
        // channel.
        backlog_.push_back(intended);
        continue;
      }
      const size_t slot = idle_.front();
      idle_.pop_front();
      ++busy_;
      lock.unlock();
      Issue(slot, intended);
    }
    return Finish();
  }

 private:
  void Begin() {
    start_ = Clock::now();
    window_start_ = start_ + schedule_.warmup;
    end_ = window_start_ + schedule_.duration;
  }

  void Issue(size_t slot, Clock::time_point started) {
    channels_[slot]->Send(
        [this, slot, started](Answer answer) { Complete(slot, started, std::move(answer)); });
  }

  void Complete(size_t slot, Clock::time_point started, Answer answer) {
    const Clock::time_point now = Clock::now();
    // Runs without the lock, so inspections of different channels may overlap. It comes before the
    // recording because it may set the answer's error.
    if (inspect_) inspect_(answer);
    std::unique_lock lock(mu_);
    // Requests started during the warmup are sent but not recorded, even when they complete after
    // it.
    if (started >= window_start_ && !finished_) {
      if (answer.error.empty()) {
        recorder_.Success(now - started);
      } else {
        recorder_.Failure(answer.error, answer.detail);
      }
    }
    std::optional<Clock::time_point> next;
    if (schedule_.rate <= 0) {
      if (now < end_) next = now;
    } else if (!backlog_.empty()) {
      next = backlog_.front();
      backlog_.pop_front();
    }
    if (!next) {
      --busy_;
      if (schedule_.rate > 0) idle_.push_back(slot);
      // Notified with the lock held, since Run lives on Drive's stack and may be destroyed once
      // the waiting thread sees busy_ at zero.
      if (busy_ == 0) quiet_.notify_all();
      return;
    }
    lock.unlock();
    Issue(slot, *next);
  }

  Report Finish() {
    std::unique_lock lock(mu_);
    // No request starts after the window; what is queued was never sent.
    for (const Clock::time_point intended : backlog_) {
      if (intended >= window_start_) recorder_.Failure("backlog");
    }
    backlog_.clear();
    const auto wait_until = std::max(Clock::now(), end_) + schedule_.drain;
    if (!quiet_.wait_until(lock, wait_until, [&] { return busy_ == 0; })) {
      // One failure for each channel still busy when the drain time is over.
      for (size_t i = 0; i < busy_; ++i) recorder_.Failure("unfinished");
    }
    // From here on late completions leave the recorder alone, as their requests have already been
    // counted as unfinished.
    finished_ = true;
    Report report = recorder_.Summarize(schedule_.duration);
    // Completions that are still due must find the run alive: wait for them as well.
    quiet_.wait(lock, [&] { return busy_ == 0; });
    return report;
  }

  const std::vector<std::shared_ptr<Channel>>& channels_;
  const Schedule schedule_;
  const Inspect& inspect_;
  Clock::time_point start_, window_start_, end_;

  std::mutex mu_;
  std::condition_variable quiet_;
  size_t busy_ = 0;                        // guarded by mu_
  std::deque<size_t> idle_;                // guarded by mu_; open loop only, longest idle first
  std::deque<Clock::time_point> backlog_;  // guarded by mu_; open loop only
  bool finished_ = false;                  // guarded by mu_
  Recorder recorder_;                      // guarded by mu_
};

}  // namespace

Report Drive(const std::vector<std::shared_ptr<Channel>>& channels, const Schedule& schedule,
             const Inspect& inspect) {
  Run run(channels, schedule, inspect);
  return schedule.rate > 0 ? run.Open() : run.Closed();
}

}  // namespace morwick::loadgen
