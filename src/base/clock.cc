/*
 * Provides the process clock and a clock that moves by hand. A sleeper on the latter waits on a
 * condition variable until the time reaches its wake-up point or its context ends; changes of the
 * time and the end of the context both notify that variable, so that the sleeper checks again.
 */
#include "base/clock.h"

namespace morwick::base {
namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) const override {
    if (d <= Duration::zero()) return !ctx.Done();
    // WaitFor returns true when the context ended, the opposite of what Sleep reports.
    return !ctx.WaitFor(d);
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::Sleep(const Context& ctx, Duration d) const {
  // Registered before mu_ is taken: for a context already done, AfterDone runs the callback at
  // once on this thread, and its own lock of mu_ would deadlock.
  auto registration = ctx.AfterDone([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const TimePoint wake = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= wake || ctx.Done(); });
  --sleepers_;
  return now_ >= wake;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  cv_.notify_all();
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace morwick::base
