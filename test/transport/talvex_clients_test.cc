#include "transport/talvex_clients.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "log/global.h"
#include "runtime/metrics_registry.h"
#include "runtime/request_trace.h"
#include "testing/log_capture.h"
#include "transport/retry.h"
#include "transport/scripted_transport.h"
#include "transport/transport_layers.h"

namespace morwick::transport {
namespace {

using std::chrono::milliseconds;
using Reason = runtime::TransportError::Reason;

struct Retried {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  RecordingClock clock;
  std::shared_ptr<runtime::HttpRoundTripper> layer = WithRetries(transport, clock);

  base::Result<runtime::ClientResponse> Send(
      const base::Context& ctx = base::Context::Background()) {
    runtime::ClientRequest request;
    request.method = "POST";
    request.url = "https://kova.test/v1/x";
    request.body = "{}";
    return layer->RoundTrip(ctx, request);
  }
};

TEST(RetryTest, RetriesRetryableOutcomesWithGrowingWaits) {
  Retried once;
  once.transport->Answer(503);
  once.transport->Answer(200, "fine");
  auto ok = once.Send();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "fine");
  EXPECT_EQ(once.clock.sleeps(), std::vector<base::Duration>{milliseconds(500)});
  EXPECT_EQ(once.transport->requests().back().body, "{}");  // the body is replayed

  Retried four;
  for (int i = 0; i < 4; ++i) four.transport->Answer(503, std::to_string(i));
  auto last = four.Send();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->body, "3");
  EXPECT_EQ(four.clock.sleeps(), (std::vector<base::Duration>{milliseconds(500), milliseconds(1000),
                                                              milliseconds(2000)}));
}

TEST(RetryTest, WhichOutcomesAreRetried) {
  struct Case {
    std::function<void(ScriptedTransport&)> first;
    bool retried;
  };
  const Case cases[] = {
      {[](ScriptedTransport& t) { t.Answer(429); }, true},
      {[](ScriptedTransport& t) { t.Answer(0); }, true},
      {[](ScriptedTransport& t) { t.Answer(500); }, true},
      {[](ScriptedTransport& t) { t.Answer(599); }, true},
      {[](ScriptedTransport& t) { t.Answer(501); }, false},
      {[](ScriptedTransport& t) { t.Answer(404); }, false},
      {[](ScriptedTransport& t) { t.Answer(200); }, false},
      {[](ScriptedTransport& t) { t.Fail(Reason::kOther); }, true},
      {[](ScriptedTransport& t) { t.Fail(Reason::kUntrustedCertificate); }, false},
      {[](ScriptedTransport& t) { t.Fail(Reason::kUnsupportedScheme); }, false},
      {[](ScriptedTransport& t) { t.Fail(Reason::kTooManyRedirects); }, false},
      {[](ScriptedTransport& t) { t.Fail(Reason::kInvalidHeader); }, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Retried r;
    cases[i].first(*r.transport);
    r.transport->Answer(200, "second");
    (void)r.Send();
    EXPECT_EQ(r.transport->requests().size(), cases[i].retried ? 2u : 1u) << "case " << i;
  }
}

TEST(RetryTest, DeadlinesAndCancellationStopTheWaits) {
  // The deadline falls before the first wait would end: no wait, the outcome returns.
  Retried short_deadline;
  short_deadline.transport->Answer(503, "busy");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(200));
  auto outcome = short_deadline.Send(ctx);
  cancel();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->body, "busy");
  EXPECT_TRUE(short_deadline.clock.sleeps().empty());

  // A context cancelled during the wait ends the call with its error.
  Retried canceled;
  canceled.transport->Answer(503);
  auto [cctx, ccancel] = base::WithCancel(base::Context::Background());
  ccancel();
  auto ended = canceled.Send(cctx);
  EXPECT_EQ(canceled.transport->requests().size(), 1u);
  (void)ended;
}

TEST(TransportLayersTest, UserAgentAndTraceHeaders) {
  auto transport = std::make_shared<ScriptedTransport>();
  auto stack = WithTraceHeader(WithUserAgent(transport, "morwick/1.2.3"));
  base::Context ctx = base::WithValue(base::Context::Background(), runtime::kTraceIDPairsKey,
                                      runtime::TraceIDPairs{{"Root", "1-abc"}, {"Parent", "def"}});
  ctx = base::WithValue(ctx, runtime::kReconcileIDKey, std::string("r-7"));
  transport->Answer(200);
  transport->Answer(200);
  runtime::ClientRequest request;
  request.url = "https://kova.test/";
  (void)stack->RoundTrip(ctx, request);
  (void)stack->RoundTrip(base::Context::Background(), request);
  auto sent = transport->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].headers.Get("User-Agent"), "morwick/1.2.3");
  EXPECT_EQ(sent[0].headers.Get("X-Amzn-Trace-Id"), "Root=1-abc;Parent=def;Reconcile-ID=r-7");
  EXPECT_FALSE(sent[1].headers.Has("X-Amzn-Trace-Id"));
}

// Records only up to a verbosity.
class UpTo : public testing::LogCapture {
 public:
  explicit UpTo(int verbosity) : verbosity_(verbosity) {}
  bool Enabled(int v, std::string_view) const override { return v <= verbosity_; }

 private:
  int verbosity_;
};

TEST(TransportLayersTest, MetricsAndRequestLogging) {
  auto transport = std::make_shared<ScriptedTransport>();
  auto stack = WithInstrumentation(transport);
  transport->Answer(201);
  transport->Fail(Reason::kOther);
  auto quiet = std::make_shared<UpTo>(5);
  auto verbose = std::make_shared<UpTo>(6);
  runtime::ClientRequest request;
  request.method = "POST";
  request.url = "https://user:pw@orb.test:8443/vedsdk/QORSDK/Certificates/Request";
  (void)stack->RoundTrip(log::NewContext(base::Context::Background(), log::Logger(quiet)), request);
  (void)stack->RoundTrip(log::NewContext(base::Context::Background(), log::Logger(verbose)),
                         request);
  EXPECT_TRUE(quiet->entries().empty());
  auto failed = verbose->Find("outgoing http request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].values["method"], "POST");
  EXPECT_EQ(failed[0].values["uri"],
            "https://user:***@orb.test:8443/vedsdk/QORSDK/Certificates/Request");

  bool counted = false;
  bool timed = false;
  for (const auto& family : runtime::Gather()) {
    for (const auto& metric : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& label : metric.label) labels[label.name] = label.value;
      if (family.name == "rokam_http_requests_total" && labels["code"] == "201") {
        counted = true;
        EXPECT_EQ(family.help,
                  "A summary of requests made using rokam, by status code and request method.");
        EXPECT_EQ(labels, (std::map<std::string, std::string>{
                              {"code", "201"},
                              {"host", "orb.test:8443"},
                              {"method", "POST"},
                              {"path", "/vedsdk/qorsdk/certificates/request"}}));
        EXPECT_EQ(metric.counter.value, 1);
      }
      if (family.name == "rokam_http_request_duration_seconds" &&
          labels["path"] == "/vedsdk/qorsdk/certificates/request") {
        timed = true;
        std::vector<double> bounds;
        for (const auto& bucket : metric.histogram.bucket) bounds.push_back(bucket.upper_bound);
        EXPECT_EQ(bounds,
                  (std::vector<double>{0.001, 0.005, 0.01, 0.1, 1, 10, 30, 60, 300, 600, 1800, 3600,
                                       std::numeric_limits<double>::infinity()}));
        EXPECT_EQ(labels.count("code"), 0u);
      }
      if (family.name == "rokam_http_in_flight_requests") {
        EXPECT_EQ(metric.gauge.value, 0);
      }
    }
  }
  EXPECT_TRUE(counted);
  EXPECT_TRUE(timed);
}

TEST(HttpClientTest, TransportFailuresNameMethodAndMaskedURL) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->Fail(Reason::kOther);
  HttpClient client(transport, std::chrono::seconds(60));
  runtime::ClientRequest request;
  request.method = "POST";
  request.url = "https://u:secret@kova.test/v1/x";
  auto failed = client.Do(base::Context::Background(), request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), R"(Post "https://u:***@kova.test/v1/x": transport failed)");
  EXPECT_TRUE(failed.error().Is<runtime::TransportError>());
  EXPECT_EQ(MethodOperation(""), "Get");
  EXPECT_EQ(MethodOperation("DELETE"), "Delete");
}

}  // namespace
}  // namespace morwick::transport
