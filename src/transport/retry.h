// The retry layer of the control-plane clients: at most four attempts, for transport
// failures and answers that may succeed when asked again.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "runtime/http_client.h"

namespace morwick::transport {

// Requests bodies longer than this are sent once, never replayed.
inline constexpr size_t kMaxReplayedBody = 10 << 20;
inline constexpr int kMaxRetries = 3;

// Whether an outcome is worth another attempt: a transport failure other than an
// untrusted certificate, a bad scheme, too many redirects or an invalid header; or an
// answer with status 429, 0, or 500 and above except 501.
bool IsRetryable(const base::Result<runtime::ClientResponse>& outcome);

// The wait before retry number `attempt` (from 0): 0.5 s, 1 s, then 2 s.
base::Duration RetryWait(int attempt);

// Sends through `inner` and retries retryable outcomes after RetryWait, sleeping on
// `clock` (which must outlive the layer). Stops and returns the last outcome when the
// context has ended, after three retries, when the outcome is not retryable, when the
// body is too long to replay, or when the context's deadline falls before the end of
// the next wait; a context cancelled during a wait ends the call with its error.
std::shared_ptr<runtime::HttpRoundTripper> WithRetries(
    std::shared_ptr<runtime::HttpRoundTripper> inner, const base::Clock& clock);

}  // namespace morwick::transport
