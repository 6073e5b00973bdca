// Waiting in tests for something that other tasks bring about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace morwick::testing {

// Polls `condition` every 10 ms until it holds (true) or `limit` has passed (false).
// The limit only guards against a hang: a passing test never waits for it.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace morwick::testing
