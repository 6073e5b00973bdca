// Clean-up of what one attempt created outside the process (HSM key pairs) unless
// someone took ownership of it in the meantime.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace morwick::keys {

// An ordered list of clean-up functions for one fetch attempt.
// Thread safety: AddCleanupFunc and Run are serialised by one lock, held for the
// whole run; a clean-up function must therefore not add to its own Cleaner.
class Cleaner {
 public:
  void AddCleanupFunc(std::function<void()> fn);
  // Calls every function in registration order. The list is kept, not emptied.
  void Run();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> cleanup_funcs_;
};

// A new, empty Cleaner and the function that runs its clean-ups.
std::pair<std::shared_ptr<Cleaner>, std::function<void()>> NewCleaner();

}  // namespace morwick::keys
