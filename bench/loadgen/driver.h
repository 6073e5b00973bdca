// Drives the channels for a warm-up and a fixed measurement window, either closed
// loop (every channel sends its next request as soon as the last one is answered) or
// open loop at a fixed rate. In the open loop each request has an intended start
// time on the rate's fixed schedule and its latency is counted from that time, so a
// server that stalls is charged for the requests that queued up behind the stall
// (no coordinated omission). The open loop sends each request on the channel that has
// been idle longest, so that every channel carries requests and keeps its connection
// open: the server sees a steady number of connections.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "loadgen/channel.h"
#include "loadgen/recorder.h"

namespace morwick::loadgen {

struct Schedule {
  std::chrono::nanoseconds warmup{std::chrono::seconds(2)};
  std::chrono::nanoseconds duration{std::chrono::seconds(10)};
  // Requests per second for the open loop; 0 runs the closed loop.
  double rate = 0;
  // How long to wait for requests still in flight at the end of the window.
  std::chrono::nanoseconds drain{std::chrono::seconds(10)};
};

// Sees every answer as it arrives, before it is recorded, and may change it (a
// certificate that does not verify becomes a failure). Runs on transport threads,
// concurrently.
using Inspect = std::function<void(Answer&)>;

// Runs the schedule over `channels` and returns the figures of the requests whose
// (intended) start falls inside the measurement window. Requests that the open loop
// could not start before the window closed, because every channel was busy, count
// as failures of the kind "backlog"; requests still unanswered after the drain count
// as "unfinished".
// REQUIRES: `channels` is not empty and no request is in flight on them.
Report Drive(const std::vector<std::shared_ptr<Channel>>& channels, const Schedule& schedule,
             const Inspect& inspect = {});

}  // namespace morwick::loadgen
