// A count of outstanding pieces of work that someone waits to reach zero.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace morwick::base {

// Copies share one count.
// Thread safety: all operations are safe for concurrent use.
class WaitGroup {
 public:
  WaitGroup();

  void Add(int n = 1);
  // REQUIRES: a matching Add.
  void Done();
  int Count() const;
  // Blocks until the count is zero (success) or `ctx` ends (the context's error).
  Status Wait(const Context& ctx) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  // Shared so that a context callback outliving a Wait call never touches freed memory.
  std::shared_ptr<State> state_;
};

}  // namespace morwick::base
