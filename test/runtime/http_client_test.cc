/*
 * Drives the HTTP client end to end against a real HTTPS server on loopback, with a certificate
 * made for the run. SetUp starts the server on a port the system picks, waits until it is ready
 * and keeps its address in base_. A test builds a client from options, calls RoundTrip and looks
 * at the response or at the TransportError inside the failure. The handler picks its answer by
 * path, so the URL selects the server's behaviour. The stall test does without that server and
 * connects to a port that never answers.
 */
#include "runtime/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "runtime/gzip.h"
#include "runtime/http_server.h"
#include "testing/background.h"
#include "testing/held_port.h"
#include "testing/throwaway_cert.h"

namespace morwick::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class OneCert : public TlsConfigProvider {
 public:
  explicit OneCert(testing::ThrowawayCert cert) : cert_(std::move(cert)) {}
  base::Result<TlsCredentials> GetCertificate(const ClientHelloInfo&) override {
    return TlsCredentials{{cert_.cert}, cert_.key};
  }
  // 771 is 0x0303, the protocol number of TLS 1.2.
  int MinVersion() const override { return 771; }

 private:
  testing::ThrowawayCert cert_;
};

// Sets no headers, so whatever /echo reports beyond those a test adds would come from the client
// itself.
ClientRequest Req(std::string method, std::string url, std::string body = "") {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

HttpResponse Respond(int status, std::string body, HttpHeaders headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// An HTTPS server on loopback with a few answers.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = testing::MakeThrowawayCert();
    HttpHandler handler = [](const HttpRequest& req) {
      if (req.path == "/echo") {
        std::string seen = req.method + " " + req.body;
        // An absent header is reported as "-", which makes defaults added by the client visible.
        for (const char* name : {"Accept", "Content-Type", "X-Test", "User-Agent"}) {
          seen += base::Sprintf(" %s=%s", name, req.headers.Get(name).value_or("-"));
        }
        HttpHeaders h;
        h.Set("X-Answer", "yes");
        return Respond(200, seen, h);
      }
      if (req.path == "/big") return Respond(200, std::string(4096, 'b'));
      if (req.path == "/gzip") {
        HttpHeaders h;
        h.Set("Content-Encoding", "gzip");
        return Respond(200, *Gzip("{\"compressed\":true}"), h);
      }
      if (req.path == "/badgzip") {
        HttpHeaders h;
        h.Set("Content-Encoding", "gzip");
        // Begins with the two gzip magic bytes and goes on as plain text, so decoding has to fail.
        // The second escape ends before the n, which is no hex digit.
        return Respond(200, "\x1f\x8bnot really gzip", h);
      }
      if (req.path == "/redirect") {
        HttpHeaders h;
        // Points to itself, so following it can end only at the client's redirect limit.
        h.Set("Location", "/redirect");
        return Respond(302, "", h);
      }
      return Respond(503, "");
    };
    server_ = ServeHTTPSoverTCP(log::Logger(), handler, 0, std::make_shared<OneCert>(cert_));
    running_ = std::make_unique<testing::Background>(server_);
    ASSERT_TRUE(server_->WaitForReady(base::Context::Background()).has_value());
    base_ = base::Sprintf("https://127.0.0.1:%d", *server_->Port());
  }

  std::shared_ptr<HttpRoundTripper> Client(HttpClientOptions options = {}) {
    auto client = NewHttpClient(options);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that has a result.
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return *client;
  }

  HttpClientOptions Trusting() {
    HttpClientOptions options;
    options.root_pem = cert_.pem;
    return options;
  }

  testing::ThrowawayCert cert_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<testing::Background> running_;
  std::string base_;
};

TEST_F(HttpClientTest, SendsExactlyWhatTheCallerSetAndReusesTheConnection) {
  auto client = Client(Trusting());
  ClientRequest req = Req("POST", base_ + "/echo", "payload");
  req.headers.Set("X-Test", "1");
  req.headers.Set("User-Agent", "morwick/test");
  auto first = client->RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status, 200);
  // Accept and Content-Type show "-": the client adds neither, not even for a POST with a body.
  EXPECT_EQ(first->body, "POST payload Accept=- Content-Type=- X-Test=1 User-Agent=morwick/test");
  EXPECT_EQ(first->headers.Get("x-answer"), "yes");

  auto second = client->RoundTrip(base::Context::Background(), Req("GET", base_ + "/echo"));
  ASSERT_TRUE(second.has_value());
  // The two spaces after GET enclose the empty body.
  EXPECT_EQ(second->body, "GET  Accept=- Content-Type=- X-Test=- User-Agent=-");
  EXPECT_TRUE(second->reused_connection);

  // An error status is still a response. Only a failure to get one makes the result an error.
  auto status = client->RoundTrip(base::Context::Background(), Req("GET", base_ + "/none"));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, 503);
}

TEST_F(HttpClientTest, TrustComesFromThePoolOrOpenSSLDefaultPaths) {
  // The system store does not know the test certificate.
  auto untrusted = Client()->RoundTrip(base::Context::Background(), Req("GET", base_ + "/echo"));
  ASSERT_FALSE(untrusted.has_value());
  // As() gives null for an error of another type, so this check has to come before the dereference
  // below.
  ASSERT_NE(untrusted.error().As<TransportError>(), nullptr);
  EXPECT_EQ(untrusted.error().As<TransportError>()->reason,
            TransportError::Reason::kUntrustedCertificate);

  // SSL_CERT_FILE names the trust store, as for every OpenSSL program.
  const auto file =
      std::filesystem::temp_directory_path() / base::Sprintf("http_client_test_%d.pem", ::getpid());
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // client reads it.
  std::ofstream(file) << cert_.pem;
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  // A new client, made while the variable is set. Variable and file stay until the call has ended,
  // so it does not matter whether the store is read on construction or on connecting.
  auto trusted = Client()->RoundTrip(base::Context::Background(), Req("GET", base_ + "/echo"));
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(file);
  // Checked after the cleanup, so that a failure leaves neither the variable nor the file behind.
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message();
  EXPECT_EQ(trusted->status, 200);

  // Unusable roots are reported when the client is made, not at its first request.
  HttpClientOptions bad_roots;
  bad_roots.root_pem = "not a certificate";
  EXPECT_FALSE(NewHttpClient(bad_roots).has_value());
}

TEST_F(HttpClientTest, BodiesAreCappedAndDecoded) {
  HttpClientOptions options = Trusting();
  // /big sends 4096 bytes: the first 1000 are kept and body_truncated is set, yet the call
  // succeeds with status 200.
  options.max_response_body = 1000;
  auto client = Client(options);
  auto big = client->RoundTrip(base::Context::Background(), Req("GET", base_ + "/big"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->status, 200);
  EXPECT_TRUE(big->body_truncated);
  EXPECT_EQ(big->body.size(), 1000u);

  auto gzip = client->RoundTrip(base::Context::Background(), Req("GET", base_ + "/gzip"));
  ASSERT_TRUE(gzip.has_value());
  EXPECT_EQ(gzip->body, "{\"compressed\":true}");
  EXPECT_FALSE(gzip->body_truncated);

  // Unlike an oversized body, one that cannot be decoded fails the whole call.
  auto bad = client->RoundTrip(base::Context::Background(), Req("GET", base_ + "/badgzip"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().As<TransportError>(), nullptr);
}

TEST_F(HttpClientTest, RefusalsCarryTheirReason) {
  auto client = Client(Trusting());
  struct Case {
    ClientRequest request;
    TransportError::Reason reason;
  };
  ClientRequest bad_value = Req("GET", base_ + "/echo");
  // The line break would end this header and start a second one on the wire, so the value must be
  // refused.
  bad_value.headers.Set("Authorization", "Bearer x\r\nInjected: 1");
  ClientRequest bad_name = Req("GET", base_ + "/echo");
  bad_name.headers.Set("Bad Name", "1");
  const Case cases[] = {
      {Req("GET", "ftp://127.0.0.1/"), TransportError::Reason::kUnsupportedScheme},
      {Req("GET", base_ + "/redirect"), TransportError::Reason::kTooManyRedirects},
      {bad_value, TransportError::Reason::kInvalidHeader},
      {bad_name, TransportError::Reason::kInvalidHeader},
  };
  for (const Case& c : cases) {
    auto result = client->RoundTrip(base::Context::Background(), c.request);
    ASSERT_FALSE(result.has_value()) << c.request.url;
    ASSERT_NE(result.error().As<TransportError>(), nullptr) << result.error().message();
    EXPECT_EQ(result.error().As<TransportError>()->reason, c.reason) << result.error().message();
    // The refused value holds a credential, which the error message must not quote.
    EXPECT_EQ(result.error().message().find("Bearer"), std::string::npos);
  }
}

// A listener that accepts connections into its backlog and never answers.
TEST(HttpClientStallTest, DeadlineAndCancellationEndTheCall) {
  testing::HeldPort silent;
  auto client = *NewHttpClient({});
  // The system completes the TCP connection from the backlog, so the call gets stuck later,
  // waiting for an answer to its TLS handshake.
  const std::string url = base::Sprintf("https://127.0.0.1:%d/", silent.port());

  auto [timed, cancel_timed] = base::WithTimeout(base::Context::Background(), milliseconds(300));
  const auto start = steady_clock::now();
  auto late = client->RoundTrip(timed, Req("GET", url));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(base::DeadlineExceeded())) << late.error().message();
  // Far above the 300 ms deadline to allow for slow machines, but low enough to notice a call that
  // ignores it.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  cancel_timed();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  auto canceled = client->RoundTrip(ctx, Req("GET", url));
  // Joined before the assertions: an early return with a joinable thread would terminate the
  // process.
  canceller.join();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().Is(base::Canceled())) << canceled.error().message();

  // An ended context fails before anything is sent.
  auto again = client->RoundTrip(ctx, Req("GET", url));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(base::Canceled()));
}

}  // namespace
}  // namespace morwick::runtime
