// A one-shot signal: raised once, never reset. Used for "started" and "ready"
// states that other tasks wait for.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace morwick::base {

// Thread safety: all operations are safe for concurrent use.
class Notification {
 public:
  Notification();

  // Raises the signal; later calls do nothing.
  void Notify();
  bool HasBeenNotified() const;
  // Blocks until the signal is raised (success) or `ctx` ends (the context's error).
  Status Wait(const Context& ctx) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool notified = false;
  };
  // Shared so that a context callback outliving a Wait call never touches freed memory.
  std::shared_ptr<State> state_;
};

}  // namespace morwick::base
