// A signal queue that holds at most one pending signal: several signals sent before the
// receiver looks collapse into one.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace morwick::runtime {

// Thread safety: all operations are safe for concurrent use.
class ChangeSignal {
 public:
  ChangeSignal();

  // Makes a signal pending unless one already is; never blocks.
  void Offer();
  // Takes the pending signal, waiting for one; fails with the context's error when
  // `ctx` ends first.
  base::Status Receive(const base::Context& ctx);
  // Takes the pending signal if there is one.
  bool TryReceive();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
  };
  std::shared_ptr<State> state_;  // shared with context callbacks that may outlive a call
};

}  // namespace morwick::runtime
