// The layers of the control-plane clients' transport stack. Each wraps an inner
// transport and is safe for concurrent use when the inner one is.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "runtime/http_client.h"

namespace morwick::transport {

// Sets the header "User-Agent" to `user_agent` on every request.
std::shared_ptr<runtime::HttpRoundTripper> WithUserAgent(
    std::shared_ptr<runtime::HttpRoundTripper> inner, std::string user_agent);

// Sets "X-Amzn-Trace-Id" to the context's trace-ID pairs written "key=value" and
// joined by ";", the reconcile ID last as "Reconcile-ID=<id>"; nothing without either.
std::shared_ptr<runtime::HttpRoundTripper> WithTraceHeader(
    std::shared_ptr<runtime::HttpRoundTripper> inner);

// Counts and times requests in the rokam_http_* metrics, and logs every call when the
// context's logger is enabled at its verbosity plus 6.
std::shared_ptr<runtime::HttpRoundTripper> WithInstrumentation(
    std::shared_ptr<runtime::HttpRoundTripper> inner);

// Registers the rokam_http_* metrics in the process registry (idempotent).
void RegisterRequestMetrics();

}  // namespace morwick::transport
