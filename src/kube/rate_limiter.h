// Client-side request rate limiting: a token bucket.
#pragma once

#include <chrono>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace morwick::kube {

// Allows `qps` requests per second on average and bursts of up to `burst`.
// Thread safety: safe for concurrent use.
class TokenBucket {
 public:
  TokenBucket(double qps, int burst);

  // Takes one token, waiting for it as long as needed; fails only when `ctx` ends first.
  base::Status Wait(const base::Context& ctx);

 private:
  const double qps_;
  const double burst_;
  std::mutex mu_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace morwick::kube
