#include "kube/rate_limiter.h"

#include <algorithm>

namespace morwick::kube {

TokenBucket::TokenBucket(double qps, int burst)
    : qps_(qps),
      burst_(std::max(burst, 1)),
      tokens_(burst_),
      last_(std::chrono::steady_clock::now()) {}

base::Status TokenBucket::Wait(const base::Context& ctx) {
  std::chrono::steady_clock::time_point ready;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
    last_ = now;
    // Reserve the token now; a negative balance is the queue of waiting callers.
    tokens_ -= 1;
    if (tokens_ >= 0 || qps_ <= 0) return base::Ok();
    ready = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(-tokens_ / qps_));
  }
  if (!ctx.WaitUntil(ready)) return base::Ok();
  std::lock_guard lock(mu_);
  tokens_ += 1;  // give the reservation back
  return std::unexpected(*ctx.Err());
}

}  // namespace morwick::kube
