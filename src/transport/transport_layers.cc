/*
 * Implements transport layers that each hold an inner transport, do their own work and pass the
 * request on. The two header layers change a copy of the request, while the instrumentation layer
 * forwards it untouched and looks at the outcome. Per-call data sits in local variables; what
 * calls share is the set of metric families, created on first use by Metrics.
 */
#include "transport/transport_layers.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <chrono>
#include <utility>

#include "base/format.h"
#include "log/global.h"
#include "runtime/metrics_registry.h"
#include "runtime/request_trace.h"
#include "transport/path_label.h"
#include "transport/url.h"

namespace morwick::transport {
namespace {

using runtime::ClientRequest;
using runtime::ClientResponse;
using runtime::HttpRoundTripper;

class UserAgentLayer : public HttpRoundTripper {
 public:
  UserAgentLayer(std::shared_ptr<HttpRoundTripper> inner, std::string user_agent)
      : inner_(std::move(inner)), user_agent_(std::move(user_agent)) {}
  base::Result<ClientResponse> RoundTrip(const base::Context& ctx,
                                         const ClientRequest& request) override {
    // The caller's request is const and may be sent again by a retry layer above, so the header
    // goes on a copy. Set replaces a User-Agent the caller gave.
    ClientRequest copy = request;
    copy.headers.Set("User-Agent", user_agent_);
    return inner_->RoundTrip(ctx, copy);
  }

 private:
  std::shared_ptr<HttpRoundTripper> inner_;
  std::string user_agent_;
};

class TraceHeaderLayer : public HttpRoundTripper {
 public:
  explicit TraceHeaderLayer(std::shared_ptr<HttpRoundTripper> inner) : inner_(std::move(inner)) {}
  base::Result<ClientResponse> RoundTrip(const base::Context& ctx,
                                         const ClientRequest& request) override {
    // A copy, so that appending the reconcile ID below leaves the context's own list as it was for
    // later attempts.
    runtime::TraceIDPairs pairs;
    if (const runtime::TraceIDPairs* carried = ctx.Value(runtime::kTraceIDPairsKey)) {
      pairs = *carried;
    }
    if (const std::string* reconcile = ctx.Value(runtime::kReconcileIDKey)) {
      pairs.emplace_back("Reconcile-ID", *reconcile);
    }
    // Without pairs the request goes on uncopied, and a trace header it already carries stays in
    // place.
    if (pairs.empty()) return inner_->RoundTrip(ctx, request);
    std::string header;
    // The pair Root=1 with reconcile ID 7 gives "Root=1;Reconcile-ID=7". Keys and values are
    // written as they are, without escaping.
    for (const auto& [key, value] : pairs) {
      if (!header.empty()) header += ";";
      header += key + "=" + value;
    }
    ClientRequest copy = request;
    copy.headers.Set("X-Amzn-Trace-Id", std::move(header));
    return inner_->RoundTrip(ctx, copy);
  }

 private:
  std::shared_ptr<HttpRoundTripper> inner_;
};

// References to metrics that the registry owns. The gauge is a single series without labels; the
// other two are families from which a series is picked per request by its labels.
struct Families {
  prometheus::Gauge& in_flight;
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Family<prometheus::Histogram>& duration;
};

// The static initialiser runs once, even when several threads call first, so the names are
// registered a single time. The object is never deleted, which keeps the references usable while
// other statics are being destroyed.
const Families& Metrics() {
  static const Families* families = new Families{
      prometheus::BuildGauge()
          .Name("rokam_http_in_flight_requests")
          .Help("A gauge of in-flight requests being made using rokam.")
          .Register(runtime::Registry())
          .Add({}),
      prometheus::BuildCounter()
          .Name("rokam_http_requests_total")
          .Help("A summary of requests made using rokam, by status code and request method.")
          .Register(runtime::Registry()),
      prometheus::BuildHistogram()
          .Name("rokam_http_request_duration_seconds")
          .Help("A histogram of request timing using rokam, by request method.")
          .Register(runtime::Registry()),
  };
  return *families;
}

// Upper bounds in seconds, from 1 ms to one hour. In prometheus-cpp they are passed when a series
// is added, not when the family is built, so every Add on the duration family needs them.
const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.001, 0.005, 0.01, 0.1, 1, 10, 30, 60, 300, 600, 1800, 3600};
  return buckets;
}

std::string OrUnknown(std::string value) { return value.empty() ? "unknown" : value; }

class InstrumentationLayer : public HttpRoundTripper {
 public:
  explicit InstrumentationLayer(std::shared_ptr<HttpRoundTripper> inner)
      : inner_(std::move(inner)) {}

  base::Result<ClientResponse> RoundTrip(const base::Context& ctx,
                                         const ClientRequest& request) override {
    const Families& metrics = Metrics();
    // A URL that does not parse leaves both strings empty; they are then labelled "unknown", and
    // the request is still sent.
    std::string host;
    std::string path;
    if (base::Result<URL> url = ParseURL(request.url)) {
      host = url->host;
      path = NormalizePathLabel(url->path);
    }
    const std::string method = request.method.empty() ? "GET" : request.method;
    const log::Logger logger = log::FromContext(ctx).V(6);
    const bool logging = logger.Enabled();
    // The log lines use this text, in which the password of the URL's user info is replaced by
    // "***".
    const std::string uri = MaskPassword(request.url);

    // Goes up just before the send and down right after it, ahead of both return paths, so a
    // failed request does not stay counted as in flight.
    metrics.in_flight.Increment();
    const auto start = std::chrono::steady_clock::now();
    base::Result<ClientResponse> response = inner_->RoundTrip(ctx, request);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    metrics.in_flight.Decrement();

    // A failure brings no status code, so it touches neither the counter nor the histogram; the
    // log line is its only record here.
    if (!response) {
      if (logging) {
        logger.Error(response.error(), "outgoing http request failed", "method", method, "uri",
                     uri);
      }
      return response;
    }
    // Add returns the existing series when the labels are already known, so calling it for each
    // request creates a series only the first time.
    metrics.requests
        .Add({{"host", OrUnknown(host)},
              {"path", OrUnknown(path)},
              {"code", std::to_string(response->status)},
              {"method", method}})
        .Increment();
    metrics.duration
        .Add({{"host", OrUnknown(host)}, {"path", OrUnknown(path)}, {"method", method}},
             DurationBuckets())
        .Observe(seconds);
    // "Succeeded" means that an answer arrived; one with status 500 is logged here too. The
    // duration is taken afresh and can be slightly longer than the one observed above.
    if (logging) {
      logger.Info("outgoing http request succeeded", "method", method, "uri", uri, "status",
                  response->status, "duration",
                  base::FormatDuration(std::chrono::duration_cast<base::Duration>(
                      std::chrono::steady_clock::now() - start)));
    }
    return response;
  }

 private:
  std::shared_ptr<HttpRoundTripper> inner_;
};

}  // namespace

std::shared_ptr<HttpRoundTripper> WithUserAgent(std::shared_ptr<HttpRoundTripper> inner,
                                                std::string user_agent) {
  return std::make_shared<UserAgentLayer>(std::move(inner), std::move(user_agent));
}

std::shared_ptr<HttpRoundTripper> WithTraceHeader(std::shared_ptr<HttpRoundTripper> inner) {
  return std::make_shared<TraceHeaderLayer>(std::move(inner));
}

std::shared_ptr<HttpRoundTripper> WithInstrumentation(std::shared_ptr<HttpRoundTripper> inner) {
  // Registering here makes the in-flight gauge visible at zero before the first request is sent.
  RegisterRequestMetrics();
  return std::make_shared<InstrumentationLayer>(std::move(inner));
}

void RegisterRequestMetrics() { Metrics(); }

}  // namespace morwick::transport
