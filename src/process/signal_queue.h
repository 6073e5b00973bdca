// Delivery of operating-system signals to queues, after Go's signal.Notify.
//
// The first Notify installs one handler for its signals; the handler only writes
// the signal number to a pipe (async-signal-safe), and a process-wide dispatcher
// thread hands it to every queue subscribed to that signal. Once subscribed, a
// signal no longer has its default effect.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace morwick::process {

// A bounded queue of signal numbers. Signals offered while it is full are dropped.
// Thread safety: safe for concurrent use.
class SignalQueue {
 public:
  explicit SignalQueue(size_t capacity) : capacity_(capacity) {}

  // Adds `signal` unless the queue is full; true when added.
  bool Offer(int signal);
  // The oldest queued signal; waits until one arrives or `ctx` is done (nullopt).
  std::optional<int> Receive(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t capacity_;
  std::deque<int> signals_;
};

// Subscribes `queue` to `signals` for the rest of the process's life.
void Notify(std::shared_ptr<SignalQueue> queue, const std::vector<int>& signals);

// The conventional name of a signal: "interrupt", "terminated", "hangup".
std::string SignalName(int signal);

}  // namespace morwick::process
