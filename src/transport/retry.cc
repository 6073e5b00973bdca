/*
 * Sends a request through an inner transport again while the outcome is retryable and the context
 * leaves time for it. RoundTrip asks IsRetryable about each outcome and RetryWait for the pause
 * before the next attempt. The layer holds no state between calls; the attempt count lives in
 * RoundTrip.
 */
#include "transport/retry.h"

#include <algorithm>
#include <utility>

namespace morwick::transport {
namespace {

class RetryLayer : public runtime::HttpRoundTripper {
 public:
  RetryLayer(std::shared_ptr<runtime::HttpRoundTripper> inner, const base::Clock& clock)
      : inner_(std::move(inner)), clock_(clock) {}

  base::Result<runtime::ClientResponse> RoundTrip(const base::Context& ctx,
                                                  const runtime::ClientRequest& request) override {
    const bool replayable = request.body.size() <= kMaxReplayedBody;
    for (int attempt = 0;; ++attempt) {
      base::Result<runtime::ClientResponse> outcome = inner_->RoundTrip(ctx, request);
      // `attempt` equals the retries already made, so the outcome of attempt 3, the fourth send,
      // is returned whatever it is.
      if (ctx.Done() || attempt >= kMaxRetries || !IsRetryable(outcome) || !replayable) {
        return outcome;
      }
      const base::Duration wait = RetryWait(attempt);
      // With 0.8 s left and a wait of 1 s, the caller gets the last real outcome at once instead
      // of a deadline error later.
      if (std::optional<std::chrono::steady_clock::time_point> deadline = ctx.Deadline();
          deadline && *deadline < std::chrono::steady_clock::now() + wait) {
        return outcome;
      }
      if (!clock_.Sleep(ctx, wait)) {
        return std::unexpected(ctx.Err().value_or(base::Canceled()));
      }
    }
  }

 private:
  std::shared_ptr<runtime::HttpRoundTripper> inner_;
  const base::Clock& clock_;
};

}  // namespace

bool IsRetryable(const base::Result<runtime::ClientResponse>& outcome) {
  if (!outcome) {
    const runtime::TransportError* transport = outcome.error().As<runtime::TransportError>();
    if (transport == nullptr) return false;  // a context's end or a closed client
    return transport->reason == runtime::TransportError::Reason::kOther;
  }
  const int status = outcome->status;
  // 501 is left out because a method the server does not implement will not start working on a
  // repeat.
  return status == 429 || status == 0 || (status >= 500 && status != 501);
}

// Doubles from 500 ms: attempt 2 gives 2 s, and attempt 3 would give 4 s but is held at 2 s.
// Capping the exponent at 8 keeps the shift from overflowing; `attempt` must not be negative.
base::Duration RetryWait(int attempt) {
  const base::Duration wait = std::chrono::milliseconds(500) * (int64_t{1} << std::min(attempt, 8));
  return std::min<base::Duration>(wait, std::chrono::seconds(2));
}

std::shared_ptr<runtime::HttpRoundTripper> WithRetries(
    std::shared_ptr<runtime::HttpRoundTripper> inner, const base::Clock& clock) {
  return std::make_shared<RetryLayer>(std::move(inner), clock);
}

}  // namespace morwick::transport
