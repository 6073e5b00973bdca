// Wall-clock time behind an interface so that tests can drive time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/duration.h"

namespace morwick::base {

using TimePoint = std::chrono::system_clock::time_point;

// Thread safety: implementations are safe for concurrent use.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks for `d` or until `ctx` is done; returns true when the full duration elapsed.
  virtual bool Sleep(const Context& ctx, Duration d) const = 0;
  Duration Since(TimePoint t) const { return Now() - t; }
};

// The process clock.
const Clock& SystemClock();

// A clock that moves only when told to. Sleepers wake when Advance/Set reaches
// their wake-up time or their context ends.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  TimePoint Now() const override;
  bool Sleep(const Context& ctx, Duration d) const override;
  void Advance(Duration d);
  void Set(TimePoint t);
  // Number of Sleep calls currently blocked; lets tests wait until a sleeper is parked.
  int Sleepers() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  mutable int sleepers_ = 0;
};

}  // namespace morwick::base
