// The answers of a run counted per interval of wall-clock time, as they arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "loadgen/channel.h"

namespace morwick::loadgen {

// Each interval is written to a file as one JSON line once it has ended:
//   {"t": <start, ms since the epoch>, "ok": <successes>, "errors": {"<kind>": <n>},
//    "intermediates": [<fingerprints of the intermediates of the successes>]}
// one line per interval, empty ones included, so that a script can follow the run
// while it goes on.
// Thread safety: Add is safe for concurrent use.
class Timeline {
 public:
  using Clock = std::chrono::system_clock;

  static base::Result<std::unique_ptr<Timeline>> Open(const std::string& path,
                                                      std::chrono::milliseconds interval);
  // Writes the intervals not yet written, up to the current one.
  ~Timeline();

  // Counts `answer` in the interval of `at`; an answer that arrives for an interval
  // already written counts in the first one not written.
  void Add(const Answer& answer, Clock::time_point at);

 private:
  struct Interval {
    uint64_t ok = 0;
    std::map<std::string, uint64_t> errors;
    std::set<std::string> intermediates;
  };

  Timeline(std::ofstream out, std::chrono::milliseconds interval, int64_t first);
  // Writes every interval that ended before `until` (ms since the epoch).
  void WriteUntil(int64_t until);

  std::ofstream out_;  // written by the writer task, and by the destructor after it
  const int64_t interval_ms_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;                      // guarded by mu_
  int64_t next_ = 0;                       // guarded by mu_; start of the first unwritten
  std::map<int64_t, Interval> intervals_;  // guarded by mu_; by start
  std::thread writer_;
};

}  // namespace morwick::loadgen
