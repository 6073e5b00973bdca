/*
 * Starts an HTTP server for real, over TCP, a UNIX socket or TLS, and talks to it as a client.
 * Typically a testing::Background runs Start(), WaitReady() blocks until the server listens,
 * HttpFetch or, for hand-written bytes, RawClient sends requests, and Stop() ends the server and
 * hands back the status of its start. Tests that need no particular port pass 0 and ask Port() for
 * the real one, which is an error before the start, so the wait has to come before a URL is built.
 * Many handlers echo the request, so the body shows what the server parsed.
 */
#include "runtime/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/net_addr.h"
#include "base/notification.h"
#include "log/global.h"
#include "runtime/router.h"
#include "testing/background.h"
#include "testing/held_port.h"
#include "testing/http_client.h"
#include "testing/log_capture.h"
#include "testing/raw_client.h"
#include "testing/throwaway_cert.h"

namespace morwick::runtime {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Echoes what the server handed to the handler.
HttpResponse Echo(const HttpRequest& request) {
  HttpResponse response;
  response.headers.Set("Content-Type", "text/plain");
  // Method, path, the q parameter, body and the X-Test header, parted by spaces, with "-" for one
  // that is absent. A bare GET of /echo gives "GET /echo - - -".
  response.body = base::Sprintf(
      "%s %s %s %s %s", request.method, request.path, request.QueryValue("q").value_or("-"),
      request.body.empty() ? "-" : request.body, request.headers.Get("X-Test").value_or("-"));
  return response;
}

// Dereferences Port(), so the server must already be listening on TCP.
std::string Url(const Server& server, std::string_view path) {
  return base::Sprintf("http://127.0.0.1:%d%s", *server.Port(), path);
}

void WaitReady(const Server& server) {
  // The limit keeps a server that never becomes ready from blocking the test for ever.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE(server.WaitForReady(ctx).has_value());
  cancel();
}

// A directory that is deleted with its contents on destruction. Tests declare it before the
// server, so it is removed after the server has gone.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char tmpl[] = "/tmp/morwick-runtime-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Leaves a socket file at `path` as a crashed server would: bound, then closed.
void LeaveStaleSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies one byte less than fits, so the zeroed structure always keeps a terminating NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
}

TEST(HttpServerTest, RoutesExactPathsForAnyMethod) {
  auto server = ServeHTTPoverTCP(log::Logger(), ExactRouter({{"/echo", Echo}, {"/a b", Echo}}), 0);
  testing::Background running(server);
  WaitReady(*server);

  testing::HttpOptions post;
  post.method = "PUT";
  post.body = "payload";
  // The query value arrives decoded, x%20y as "x y", and PUT is routed although the route names no
  // method.
  auto put = testing::HttpFetch(Url(*server, "/echo?q=x%20y"), post);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "PUT /echo x y payload -");

  // The path is decoded before routing, so /a%20b meets the route "/a b".
  EXPECT_EQ(testing::HttpFetch(Url(*server, "/a%20b")).body, "GET /a b - - -");

  // A route matches neither as a prefix, nor with a trailing slash, nor in another case.
  for (std::string_view path : {"/", "/echo/", "/ECHO", "/echox"}) {
    auto missing = testing::HttpFetch(Url(*server, path));
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "404 page not found\n") << path;
  }

  testing::HttpOptions head;
  head.method = "HEAD";
  auto head_result = testing::HttpFetch(Url(*server, "/echo"), head);
  EXPECT_EQ(head_result.status, 200);
  EXPECT_EQ(head_result.body, "");
  // HEAD sends no body but states the length it would have had: "HEAD /echo - - -" is 16
  // characters.
  EXPECT_EQ(head_result.headers["content-length"], "16");
  EXPECT_TRUE(running.Stop().has_value());
}

TEST(HttpServerTest, RequestContextCarriesConnectionLogger) {
  auto [logger, capture] = testing::CapturingLogger();
  auto server = ServeHTTPoverTCP(
      logger.WithName("owner"),
      [](const HttpRequest& request) {
        // The server puts the connection's local address and a logger into the request's context.
        // The handler reads both from there, and the checks below look at what that logger added.
        const base::NetAddr* local = request.context.Value(base::kHTTPLocalAddrKey);
        log::FromContext(request.context).Info("handling", "network", local->network);
        return HttpResponse{};
      },
      0);
  testing::Background running(server);
  WaitReady(*server);
  ASSERT_EQ(testing::HttpFetch(Url(*server, "/")).status, 200);
  auto handled = capture->Find("handling");
  ASSERT_EQ(handled.size(), 1u);
  // The connection's logger keeps the name of the one given to the server and adds both addresses.
  // The client's port is picked by the system, so only its prefix can be compared.
  EXPECT_EQ(handled[0].name, "owner");
  EXPECT_EQ(handled[0].values["network"], "tcp");
  EXPECT_TRUE(handled[0].values["client_address"].starts_with("127.0.0.1:"));
  EXPECT_EQ(handled[0].values["server_address"], base::Sprintf("127.0.0.1:%d", *server->Port()));
  EXPECT_TRUE(running.Stop().has_value());
  ASSERT_EQ(capture->Find("started server").size(), 1u);
  EXPECT_EQ(capture->Find("started server")[0].values["server_address"],
            base::Sprintf("0.0.0.0:%d", *server->Port()));
  EXPECT_EQ(capture->Find("shutting down server")[0].values["server_address"],
            base::Sprintf("0.0.0.0:%d", *server->Port()));
}

TEST(HttpServerTest, LifecycleErrors) {
  auto server = ServeHTTPoverTCP(log::Logger(), Echo, 0);
  // Before the start, Port() and Ready() answer with an error at once, while WaitForReady() blocks
  // until its context ends.
  EXPECT_EQ(server->Port().error().message(), "server not started");
  EXPECT_EQ(server->Ready().error().message(), "not ready");
  auto [short_ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(10));
  EXPECT_TRUE(server->WaitForReady(short_ctx).error().Is(base::DeadlineExceeded()));
  cancel();

  testing::Background running(server);
  WaitReady(*server);
  EXPECT_TRUE(server->Ready().has_value());
  EXPECT_GT(*server->Port(), 0);
  // A second start is refused while the first is running and does not disturb it: Stop() below
  // still reports success.
  base::Status again = server->Start(base::Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "server already started");
  EXPECT_TRUE(running.Stop().has_value());
}

TEST(HttpServerTest, PortInUseFailsStart) {
  testing::HeldPort held;
  auto server = ServeHTTPoverTCP(log::Logger(), Echo, held.port());
  // Called directly, without a Background, because a listener that cannot be opened makes Start()
  // return instead of serving.
  base::Status status = server->Start(base::Context::Background());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            base::Sprintf("failed to open listener: listen tcp 0.0.0.0:%d: bind: address already "
                          "in use",
                          held.port()));
  EXPECT_EQ(server->Ready().error().message(), "not ready");
}

TEST(HttpServerTest, UnixSocketReplacesStaleSocketAndRemovesItAfterwards) {
  TempDir dir;
  const std::string path = dir.Path("api.sock");
  // A leftover socket file makes a plain bind fail with "address already in use", so the server
  // has to remove it first.
  LeaveStaleSocket(path);
  ASSERT_TRUE(fs::is_socket(path));

  auto server = ServeHTTPoverUNIX(log::Logger(), ExactRouter({{"/echo", Echo}}), path);
  testing::Background running(server);
  WaitReady(*server);
  EXPECT_EQ(server->Port().error().message(), "server is listening on a UNIX socket: " + path);
  testing::HttpOptions options;
  options.unix_socket = path;
  // The connection goes to the socket file; the host in the URL does not decide where it leads.
  auto result = testing::HttpFetch("http://localhost/echo", options);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "GET /echo - - -");
  EXPECT_TRUE(running.Stop().has_value());
  EXPECT_FALSE(fs::exists(path));
}

TEST(HttpServerTest, UnixSocketLeavesOtherFilesUntouched) {
  TempDir dir;
  const std::string file = dir.Path("file");
  std::ofstream(file) << "keep me";
  const std::string directory = dir.Path("dir");
  fs::create_directory(directory);
  // Only a stale socket may be replaced. A regular file and a directory both have to survive and
  // make the start fail with the bind error.
  for (const std::string& path : {file, directory}) {
    SCOPED_TRACE(path);
    auto server = ServeHTTPoverUNIX(log::Logger(), Echo, path);
    base::Status status = server->Start(base::Context::Background());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(),
              "failed to open listener: listen unix " + path + ": bind: address already in use");
  }
  // Read back after the failed start, to show that the file was neither replaced nor truncated.
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  EXPECT_TRUE(fs::is_directory(directory));
}

TEST(HttpServerTest, MalformedAndHostileClientsDoNotStopTheServer) {
  HttpSettings settings;
  // Both timeouts are short because the test waits for them to run out: the first ends the
  // unfinished header below, the second ends kept-alive connections so that ReadAll() returns.
  settings.read_header_timeout = milliseconds(300);
  settings.idle_timeout = milliseconds(300);
  auto server = ServeHTTPoverTCP(log::Logger(), Echo, 0, settings);
  testing::Background running(server);
  WaitReady(*server);
  const int port = *server->Port();

  // A client that never finishes its header is cut off by the header timeout and
  // meanwhile holds up nobody.
  auto slow = testing::RawClient::Tcp(port);
  // The blank line that ends a header is missing, so the server keeps waiting for more.
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_EQ(testing::HttpFetch(Url(*server, "/")).status, 200);
  // The timeout closes the connection without sending any answer.
  EXPECT_EQ(slow.ReadAll(), "");
  EXPECT_TRUE(slow.closed_by_peer());

  struct Case {
    std::string name;
    std::string request;
    // Whether the client shuts its sending side after the request and only reads from then on.
    bool close_write;
    // Empty when the server is to close the connection without an answer.
    std::string status_line;
  };
  // The two incomplete requests end before the server has all it needs: one breaks off inside a
  // header name, the other announces 10 body bytes and sends 3. A full request followed by a
  // half-close must still be answered.
  const std::vector<Case> cases = {
      {"oversized header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a'),
       false, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"garbage", "\x16\x03\x01 not http at all\r\n\r\n", false, "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 400 Bad Request"},
      {"half-closed after a full request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true,
       "HTTP/1.1 200 OK"},
      {"closed mid-header", "GET / HTTP/1.1\r\nHo", true, ""},
      {"closed mid-body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = testing::RawClient::Tcp(port);
    ASSERT_TRUE(client.connected());
    // The result is not checked, as the server may answer and close while the oversized header is
    // still being sent.
    client.Send(c.request);
    if (c.close_write) client.CloseWrite();
    const std::string answer = client.ReadAll();
    // Without a line break in the answer, find() gives npos and substr() the whole text, so an
    // empty answer compares equal to an empty status_line.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line);
    EXPECT_TRUE(client.closed_by_peer());
  }

  // Keep-alive: two requests on one connection, then the idle timeout closes it.
  auto keep = testing::RawClient::Tcp(port);
  // Both requests go out in one piece, so the server must keep the bytes that follow the first
  // request and answer them as the second.
  keep.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string both = keep.ReadAll();
  EXPECT_NE(both.find("GET /1 - - -"), std::string::npos);
  EXPECT_NE(both.find("GET /2 - - -"), std::string::npos);
  EXPECT_TRUE(keep.closed_by_peer());

  EXPECT_EQ(testing::HttpFetch(Url(*server, "/")).status, 200);
  EXPECT_TRUE(running.Stop().has_value());
}

TEST(HttpServerTest, HandlerExceptionAnswers500) {
  auto server = ServeHTTPoverTCP(
      log::Logger(), [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("x"); }, 0);
  testing::Background running(server);
  WaitReady(*server);
  EXPECT_EQ(testing::HttpFetch(Url(*server, "/")).status, 500);
  // The second request shows that the exception ended neither the server nor its ability to
  // answer.
  EXPECT_EQ(testing::HttpFetch(Url(*server, "/")).status, 500);
  EXPECT_TRUE(running.Stop().has_value());
}

TEST(HttpServerTest, ShutdownWaitsForRunningRequestsUpToOneSecond) {
  // Counts handlers that have begun, so that the stop is not requested before both requests are
  // being handled.
  std::atomic<int> entered{0};
  auto server = ServeHTTPoverTCP(
      log::Logger(),
      [&](const HttpRequest& request) {
        ++entered;
        if (request.path == "/quick") {
          // Well within the second that the shutdown grants, so this answer must still reach its
          // client.
          std::this_thread::sleep_for(milliseconds(300));
          return TextError(200, "finished");
        }
        request.context.Wait();  // a stuck handler that still honours its context
        return TextError(200, "cancelled");
      },
      0);
  auto running = std::make_unique<testing::Background>(server);
  WaitReady(*server);

  testing::HttpResult quick;
  testing::HttpResult stuck;
  std::thread quick_client([&] { quick = testing::HttpFetch(Url(*server, "/quick")); });
  std::thread stuck_client([&] { stuck = testing::HttpFetch(Url(*server, "/stuck")); });
  while (entered < 2) std::this_thread::sleep_for(milliseconds(5));

  // From here one handler ends by itself after about 300 ms and the other only when its context
  // does, so the shutdown has to use up its full grace period.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(running->Stop().has_value());
  const auto took = std::chrono::steady_clock::now() - begin;
  // The joins have to come before quick and stuck are read, as the client threads write them.
  quick_client.join();
  stuck_client.join();
  EXPECT_EQ(quick.status, 200);
  // TextError() ends the text with a newline.
  EXPECT_EQ(quick.body, "finished\n");
  EXPECT_NE(stuck.code, CURLE_OK);  // closed without an answer
  // A little under one second to allow for timer tolerance. A shorter time would mean that the
  // stuck request was not waited for; the upper bound catches a shutdown that waits without limit.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Answers every handshake with one certificate and records the names asked for.
class FixedTls : public TlsConfigProvider {
 public:
  FixedTls(testing::ThrowawayCert cert, int min_version)
      : cert_(std::move(cert)), min_version_(min_version) {}
  base::Result<TlsCredentials> GetCertificate(const ClientHelloInfo& hello) override {
    {
      // Handshakes run on the server's side while the test reads the list, hence the lock. The
      // name is recorded before fail_ is looked at, so refused handshakes are listed too.
      std::lock_guard lock(mu_);
      names_.push_back(hello.server_name);
    }
    if (fail_) return base::Fail("not ready");
    return TlsCredentials{{cert_.cert}, cert_.key};
  }
  int MinVersion() const override { return min_version_; }

  // Atomic because a test switches it while the server is running.
  std::atomic<bool> fail_{false};
  // Returns a copy made under the lock, so the caller can compare it while handshakes go on.
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  testing::ThrowawayCert cert_;
  int min_version_;
  std::mutex mu_;
  std::vector<std::string> names_;
};

TEST(HttpServerTest, HttpsAsksTheProviderOnEveryHandshake) {
  auto cert = testing::MakeThrowawayCert();
  // 772 is 0x0304, the protocol number of TLS 1.3.
  auto tls = std::make_shared<FixedTls>(cert, 772);
  auto server = ServeHTTPSoverTCP(log::Logger(), ExactRouter({{"/echo", Echo}}), 0, tls);
  testing::Background running(server);
  WaitReady(*server);
  const int port = *server->Port();
  const std::string url = base::Sprintf("https://localhost:%d/echo", port);
  testing::HttpOptions options;
  options.ca_pem = cert.pem;
  // Lets the URL carry a host name and still reach loopback. The name matters, since a TLS client
  // sends a server name only for names, not for IP addresses.
  options.resolve = base::Sprintf("localhost:%d:127.0.0.1", port);

  auto ok = testing::HttpFetch(url, options);
  EXPECT_EQ(ok.code, CURLE_OK);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "GET /echo - - -");
  // HTTPS answers carry the transport-security headers.
  EXPECT_EQ(ok.headers["strict-transport-security"], "max-age=31536000");
  EXPECT_EQ(ok.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(testing::HttpFetch(url, options).status, 200);
  // One entry for each of the two fetches: the server asks the provider again and does not keep
  // the first certificate. The check stands before the handshakes below, which could add entries.
  EXPECT_EQ(tls->names(), (std::vector<std::string>{"localhost", "localhost"}));

  // TLS 1.2 clients are refused by a TLS 1.3 minimum.
  testing::HttpOptions old = options;
  old.tls_max_version = CURL_SSLVERSION_MAX_TLSv1_2;
  EXPECT_NE(testing::HttpFetch(url, old).code, CURLE_OK);

  // Without credentials the handshake fails; the server keeps serving.
  tls->fail_ = true;
  EXPECT_NE(testing::HttpFetch(url, options).code, CURLE_OK);
  // The next handshake succeeds without a restart, because the provider is asked each time.
  tls->fail_ = false;
  EXPECT_EQ(testing::HttpFetch(url, options).status, 200);

  // Plain HTTP spoken to the TLS port does not disturb it either.
  auto plain = testing::RawClient::Tcp(port);
  // These bytes are no TLS handshake. Whatever comes back is read and ignored; only the next HTTPS
  // fetch counts.
  plain.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  plain.ReadAll();
  EXPECT_EQ(testing::HttpFetch(url, options).status, 200);
  EXPECT_TRUE(running.Stop().has_value());
}

// A provider without a certificate yet, until told it has one.
class LateTls : public FixedTls {
 public:
  using FixedTls::FixedTls;
  // asked_ tells the test that the start has reached this wait, and has_ lets it go on. If ctx
  // ends first, its error is returned and becomes the result of the start.
  base::Status WaitForCertificate(const base::Context& ctx) override {
    asked_.Notify();
    return has_.Wait(ctx);
  }
  base::Notification asked_, has_;
};

// An HTTPS server listens only once its provider has a certificate: until then its
// clients are refused, not failed in a handshake. Stopped while it waits, its start
// ends with the context's error.
TEST(HttpServerTest, HttpsListensOnceThereIsACertificate) {
  auto cert = testing::MakeThrowawayCert();
  auto tls = std::make_shared<LateTls>(cert, 772);
  auto server = ServeHTTPSoverTCP(log::Logger(), Echo, 0, tls);
  testing::Background running(server);
  // Waiting for asked_ instead of sleeping makes sure that the server is held at the certificate
  // when Ready() is checked.
  ASSERT_TRUE(tls->asked_.Wait(base::Context::Background()).has_value());
  EXPECT_FALSE(server->Ready().has_value());
  tls->has_.Notify();
  WaitReady(*server);
  testing::HttpOptions options;
  options.ca_pem = cert.pem;
  EXPECT_EQ(
      testing::HttpFetch(base::Sprintf("https://127.0.0.1:%d/", *server->Port()), options).status,
      200);
  EXPECT_TRUE(running.Stop().has_value());

  // A second provider whose has_ is never notified, so only the cancellation by Stop() can end the
  // start.
  auto waiting_tls = std::make_shared<LateTls>(cert, 772);
  testing::Background waiting(ServeHTTPSoverTCP(log::Logger(), Echo, 0, waiting_tls));
  ASSERT_TRUE(waiting_tls->asked_.Wait(base::Context::Background()).has_value());
  auto stopped = waiting.Stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(base::Canceled())) << stopped.error().message();
}

TEST(HttpServerTest, HttpsMinimumTls12AcceptsTls12Clients) {
  auto cert = testing::MakeThrowawayCert();
  auto server = ServeHTTPSoverTCP(log::Logger(), Echo, 0, std::make_shared<FixedTls>(cert, 771));
  testing::Background running(server);
  WaitReady(*server);
  testing::HttpOptions options;
  options.ca_pem = cert.pem;
  // Caps the client at TLS 1.2, the version that 771 sets as the server's minimum, so the fetch
  // succeeds only if the minimum itself is accepted.
  options.tls_max_version = CURL_SSLVERSION_MAX_TLSv1_2;
  auto result =
      testing::HttpFetch(base::Sprintf("https://127.0.0.1:%d/", *server->Port()), options);
  EXPECT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.status, 200);
  EXPECT_TRUE(running.Stop().has_value());
}

}  // namespace
}  // namespace morwick::runtime
