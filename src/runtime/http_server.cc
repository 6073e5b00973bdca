/*
 * Serves HTTP over TCP, TLS and Unix sockets with Boost.Beast, doing socket I/O on one thread and
 * running handlers on a pool. Listening binds the socket and sets up the request context, so it
 * has to succeed before Serve starts accepting. Each connection becomes a session that reads a
 * request, passes it to the pool, gets the response back on the I/O thread and writes it before
 * reading the next. Sessions stay alive through their pending callbacks and are registered with
 * the core. Shutdown lets them finish, and closes them by force when its context ends.
 */
#include "runtime/http_server.h"

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/format.h"
#include "base/net_addr.h"
#include "log/global.h"
#include "runtime/listen_queue.h"
#include "runtime/tls_context.h"

namespace morwick::runtime {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using unix_socket = net::local::stream_protocol;

using TcpStream = beast::tcp_stream;
using UnixStream = beast::basic_stream<unix_socket>;
using TlsStream = ssl::stream<beast::tcp_stream>;

// How long a closing connection may take to send TLS close_notify or to drain what the
// client still sends, so that the response is not destroyed by a connection reset.
constexpr auto kLingerTimeout = std::chrono::milliseconds(500);
// Ceiling of the accept retry pause: 5 ms doubles to 10, 20 and so on up to 640, and the next step
// of 1280 is cut to 1000.
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// System error texts in Go's lower-case style ("address already in use").
std::string SystemErrorText(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
std::string SystemErrorText(const boost::system::error_code& ec) {
  return SystemErrorText(ec.message());
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  return NetAddress::Tcp(endpoint.address().to_string(), endpoint.port()).String();
}
// A client socket that was not bound to a path has an empty one and is shown as "@".
std::string EndpointText(const unix_socket::endpoint& endpoint) {
  std::string path = endpoint.path();
  return path.empty() ? "@" : path;
}

// Go's content sniffing reduced to what our handlers produce: text or binary.
std::string SniffContentType(std::string_view body) {
  // Control characters other than tab, line feed, carriage return, form feed and escape mark the
  // body as binary. Bytes from 0x80 up pass, so UTF-8 counts as text, while a single 0x01 gives
  // application/octet-stream.
  for (unsigned char c : body) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Header values may not carry line breaks into the response.
std::string SanitizeHeaderValue(std::string value) {
  // Each such byte becomes one space, so a value with CR LF in the middle shows two spaces there
  // and stays on one line.
  std::replace_if(
      value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return value;
}
// Write leaves out headers whose name fails this test. The range excludes space, control
// characters, DEL and bytes above ASCII, and a colon is refused because it would end the name
// early on the wire.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != '"';
  });
}

// Splits the target into path and query; absolute-form targets drop scheme and host.
void SplitTarget(std::string_view target, std::string_view* path, std::string_view* query) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      const size_t slash = target.find_first_of("/?", scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  const size_t q = target.find('?');
  *path = target.substr(0, q);
  *query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Both run on the network task.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
};

// The listener handed to Server: its address. The acceptor itself lives in the core.
class CoreListener : public Listener {
 public:
  explicit CoreListener(NetAddress address) : address_(std::move(address)) {}
  NetAddress Address() const override { return address_; }

 private:
  NetAddress address_;
};

// The state of one listening HTTP server. Network I/O runs on one network task (the
// serve function's thread); handlers run on the request pool.
class HttpCore : public std::enable_shared_from_this<HttpCore> {
 public:
  HttpCore(log::Logger logger, HttpHandler handler, HttpSettings settings,
           std::shared_ptr<TlsConfigProvider> tls)
      : logger_(std::move(logger)),
        handler_(std::move(handler)),
        settings_(settings),
        tls_(std::move(tls)),
        tls_config_{tls_, logger_},
        accept_timer_(ioc_) {}

  base::Result<std::unique_ptr<Listener>> ListenTcp(const base::Context& ctx, int port);
  base::Result<std::unique_ptr<Listener>> ListenUnix(const base::Context& ctx,
                                                     const std::string& path);
  base::Status Serve();
  base::Status Shutdown(const base::Context& ctx);

  const HttpSettings& settings() const { return settings_; }
  const log::Logger& logger() const { return logger_; }
  bool shutting_down() const { return shutting_down_.load(); }
  net::io_context& ioc() { return ioc_; }

  // Runs the handler for `request` on the request pool, then `done` with the response
  // on the network task.
  void RunHandler(HttpRequest request, std::function<void(HttpResponse)> done);

  void Register(uint64_t id, std::weak_ptr<SessionBase> session);
  void Unregister(uint64_t id);
  uint64_t NextSessionId() { return next_session_id_++; }

 private:
  base::Status SetUpTls();
  void BeginServing(const base::Context& ctx);
  void AcceptTcp();
  void AcceptUnix();
  void OnAcceptError(const boost::system::error_code& ec, void (HttpCore::*retry)());
  template <class Stream, class Socket>
  void StartSession(Socket socket);
  void ForEachSession(void (SessionBase::*action)());
  // At shutdown: serves the connections waiting in the listen queues, then closes the
  // listeners. REQUIRES: on the network task.
  void ServeWaitingAndCloseAcceptors();
  void CloseAcceptors();
  void RemoveSocketFile();

  const log::Logger logger_;
  const HttpHandler handler_;
  const HttpSettings settings_;
  const std::shared_ptr<TlsConfigProvider> tls_;
  // ConfigureServerTls is given a pointer to this, so it is declared before ssl_ and thereby
  // outlives the SSL context.
  const ServerTlsConfig tls_config_;

  // Declared before the acceptors and the timer, which refer to it and so must be destroyed first.
  // The hint of 1 tells Asio that a single thread runs it.
  net::io_context ioc_{1};
  std::optional<ssl::context> ssl_;
  std::optional<tcp::acceptor> tcp_acceptor_;
  std::optional<unix_socket::acceptor> unix_acceptor_;
  std::string unix_path_;
  // Identifies the socket file this server created, so that RemoveSocketFile does not delete one
  // put in its place.
  ino_t unix_inode_ = 0;
  net::steady_timer accept_timer_;
  std::chrono::milliseconds accept_backoff_{0};
  std::optional<net::thread_pool> pool_;

  // Connection and request contexts derive from this one; it keeps the run's values,
  // and is cancelled when shutdown gives up on running requests.
  base::Context base_ctx_ = base::Context::Background();
  // Does nothing until BeginServing replaces it, so it can be called without a check.
  base::CancelFunc cancel_requests_ = [] {};

  std::atomic<bool> shutting_down_{false};
  std::atomic<uint64_t> next_session_id_{1};
  std::mutex mu_;
  std::condition_variable sessions_cv_;
  // Weak pointers, so the map does not prolong a session's life. An entry lasts until the
  // session's destructor erases it, and an empty map therefore means that no registered connection
  // is left.
  std::map<uint64_t, std::weak_ptr<SessionBase>> sessions_;  // guarded by mu_
};

// One connection: reads requests one after another, hands each to the handler and
// writes its response. Every member runs on the network task.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<HttpCore> core, uint64_t id, Stream stream, base::Context ctx,
          std::string peer)
      : core_(std::move(core)),
        id_(id),
        stream_(std::move(stream)),
        ctx_(std::move(ctx)),
        peer_(std::move(peer)) {}
  // Runs when the last callback lets go of the session; this is the moment Shutdown waits for.
  ~Session() override { core_->Unregister(id_); }

  void Run() {
    if constexpr (kIsTls<Stream>) {
      Lowest().expires_after(core_->settings().read_header_timeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](
                                                            beast::error_code ec) {
        if (ec) {
          log::FromContext(self->ctx_).V(1).Info("http: TLS handshake error", "err", ec.message());
          return self->Abort();
        }
        self->handshake_done_ = true;
        self->ReadRequest(true);
      });
    } else {
      ReadRequest(true);
    }
  }

  void CloseIfIdle() override {
    // Only a connection waiting between requests is idle. One that has not sent its first request
    // yet is kNew and is left to be served.
    if (state_ == State::kIdle) Abort();
  }
  void ForceClose() override { Abort(); }

 private:
  // kNew lasts until the first header is read, kIdle is the wait between requests, kReading covers
  // the header of a later one, kActive spans body, handler and response, and kClosed is final.
  enum class State { kNew, kIdle, kReading, kActive, kClosed };

  auto& Lowest() { return beast::get_lowest_layer(stream_); }

  void ReadRequest(bool first) {
    if (state_ == State::kClosed) return;
    // A first request is read even during shutdown, because connections taken from the listen
    // queue start only then.
    if (!first && core_->shutting_down()) return Close();
    // A Beast parser takes a single message, so each request gets a new one and the limits have to
    // be set again.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(core_->settings().max_header_bytes));
    parser_->body_limit(core_->settings().max_body_bytes);
    // Bytes left in the buffer belong to a request the client sent early (pipelining). Waiting for
    // more here could stall although a whole request is already present.
    if (first || buffer_.size() > 0) {
      state_ = first ? State::kNew : State::kReading;
      return ReadHeader();
    }
    // Between requests: wait for the next request's first byte, up to the idle timeout.
    state_ = State::kIdle;
    Lowest().expires_after(core_->settings().idle_timeout);
    stream_.async_read_some(buffer_.prepare(1024),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || self->state_ == State::kClosed) return self->Abort();
                              self->buffer_.commit(n);
                              self->state_ = State::kReading;
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    // On a kept connection this limit starts when the next request begins to arrive, so the idle
    // time before it does not count.
    Lowest().expires_after(core_->settings().read_header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    state_ = State::kActive;
    // The header deadline would otherwise carry over and cut off the body, the handler or the
    // response.
    Lowest().expires_never();
    if (parser_->is_done()) return Dispatch();
    auto expect = parser_->get()[http::field::expect];
    // The client may hold its body back until this interim reply arrives, so the reply is written
    // before the body is read. The callback captures the message because async_write only refers
    // to it.
    if (beast::iequals(expect, "100-continue")) {
      auto reply = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                      parser_->get().version());
      return http::async_write(
          stream_, *reply, [self = this->shared_from_this(), reply](beast::error_code ec, size_t) {
            if (ec) return self->Abort();
            self->ReadBody();
          });
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->Dispatch();
                     });
  }

  // Answers only when the peer broke the protocol or a size limit. End of stream and partial
  // message share Beast's HTTP error category with real syntax errors, so they are singled out
  // before the category test; a time-out belongs to another category and ends in Abort.
  void OnReadError(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec == http::error::header_limit) {
      return ReplyAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return ReplyAndClose(413, "413 Request Entity Too Large");
    const bool incomplete = ec == http::error::end_of_stream || ec == http::error::partial_message;
    if (ec.category() == http::make_error_code(http::error::bad_method).category() && !incomplete) {
      return ReplyAndClose(400, "400 Bad Request");
    }
    // End of stream, timeouts, resets: nothing to answer.
    Abort();
  }

  void ReplyAndClose(int status, std::string_view text) {
    HttpResponse response = TextError(status, text);
    response.body.pop_back();  // Go's protocol-error pages have no line break
    // These three may still hold the values of an earlier request on the connection. After a HEAD,
    // for example, the body of this error would be suppressed.
    keep_alive_ = false;
    version_ = 11;
    head_ = false;
    Lowest().expires_after(core_->settings().read_header_timeout);
    Write(std::move(response));
  }

  void Dispatch() {
    http::request<http::string_body> message = parser_->release();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    std::string_view path;
    std::string_view query;
    SplitTarget(request.target, &path, &query);
    // Only the path is decoded, and only after the split: "/a%3Fb?x=%20" gives the path "/a?b" and
    // leaves "x=%20" as the raw query.
    auto decoded = UnescapePath(path);
    if (!decoded) return ReplyAndClose(400, "400 Bad Request");
    request.path = std::move(*decoded);
    request.raw_query = std::string(query);
    for (const auto& field : message) {
      request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.context = ctx_;
    request.remote_address = peer_;
    keep_alive_ = message.keep_alive();
    version_ = message.version();
    head_ = message.method() == http::verb::head;
    // The callback holds the session for as long as the handler runs, and the core calls it on the
    // network task, where Write may touch the stream.
    core_->RunHandler(std::move(request), [self = this->shared_from_this()](HttpResponse response) {
      self->Write(std::move(response));
    });
  }

  void Write(HttpResponse response) {
    // The connection may have been closed while the handler ran. The callback is still told, so
    // the handler's side learns that its response was not sent.
    if (state_ == State::kClosed) {
      if (response.on_written) response.on_written(base::Fail("connection closed"));
      return;
    }
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(version_);
    // Beast accepts codes of at most three digits; a status of 0 or 1200, for instance, is sent as
    // 500.
    message->result(response.status >= 100 && response.status <= 999
                        ? static_cast<unsigned>(response.status)
                        : 500u);
    for (auto& [name, value] : response.headers.fields()) {
      // insert keeps repeated names such as Set-Cookie, where set would replace the earlier ones.
      if (ValidHeaderName(name)) message->insert(name, SanitizeHeaderValue(value));
    }
    if (!response.headers.Has("Content-Type") && !response.body.empty()) {
      message->set(http::field::content_type, SniffContentType(response.body));
    }
    if (!response.headers.Has("Date")) message->set(http::field::date, HttpDate());
    if constexpr (kIsTls<Stream>) {
      // Clients that honour them never fall back to plain HTTP for this host and take
      // every body as the type it is labelled with.
      if (!response.headers.Has("Strict-Transport-Security")) {
        message->set(http::field::strict_transport_security, "max-age=31536000");
      }
      if (!response.headers.Has("X-Content-Type-Options")) {
        message->set("X-Content-Type-Options", "nosniff");
      }
    }
    // Once shutdown has begun, the response itself announces the close. If shutdown begins during
    // the write instead, ReadRequest notices it and closes.
    const bool keep_alive = keep_alive_ && !core_->shutting_down();
    message->keep_alive(keep_alive);
    message->body() = std::move(response.body);
    message->prepare_payload();
    if (head_) {
      // A HEAD answer carries the length the body would have had but none of its bytes: a 12-byte
      // body gives Content-Length 12 and an empty payload.
      const size_t length = message->body().size();
      message->body().clear();
      message->content_length(length);
    }
    // The captured message has to live until the write is over. on_written runs before the next
    // read starts or the connection is closed.
    http::async_write(
        stream_, *message,
        [self = this->shared_from_this(), message, keep_alive,
         on_written = std::move(response.on_written)](beast::error_code ec, size_t) {
          if (on_written) {
            on_written(ec ? base::Status(base::Fail("%s", ec.message())) : base::Ok());
          }
          if (ec) return self->Abort();
          if (!keep_alive) return self->Close();
          self->ReadRequest(false);
        });
  }

  // Ends the connection after a response: TLS sends close_notify, plain HTTP stops
  // sending and drains what the client still sends before closing.
  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    // Set once for the whole closing phase: the reads in Drain do not renew it, so a client that
    // keeps sending is cut off after 500 ms.
    Lowest().expires_after(kLingerTimeout);
    if constexpr (kIsTls<Stream>) {
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->Lowest().close(); });
    } else {
      beast::error_code ignored;
      Lowest().socket().shutdown(net::socket_base::shutdown_send, ignored);
      Drain();
    }
  }

  void Drain() {
    // Nothing is committed to the buffer, so each read overwrites the last one and memory use does
    // not grow with what the client sends.
    Lowest().async_read_some(drain_.prepare(4096),
                             [self = this->shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->Lowest().close();
                               self->Drain();
                             });
  }

  // Closes the socket at once; pending operations end with operation_aborted.
  void Abort() {
    state_ = State::kClosed;
    Lowest().close();
  }

  const std::shared_ptr<HttpCore> core_;
  const uint64_t id_;
  Stream stream_;
  const base::Context ctx_;
  const std::string peer_;
  State state_ = State::kNew;
  bool handshake_done_ = false;
  beast::flat_buffer buffer_;
  beast::flat_buffer drain_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  bool head_ = false;
};

base::Status HttpCore::SetUpTls() {
  ssl_.emplace(ssl::context::tls_server);
  return ConfigureServerTls(ssl_->native_handle(), &tls_config_);
}

void HttpCore::BeginServing(const base::Context& ctx) {
  // WithoutCancel detaches the requests from the run's own cancellation, so they go on when the
  // run is told to stop. The new cancel function is then the means of stopping them.
  auto [requests_ctx, cancel] = base::WithCancel(base::WithoutCancel(ctx));
  base_ctx_ = requests_ctx;
  cancel_requests_ = cancel;
}

base::Result<std::unique_ptr<Listener>> HttpCore::ListenTcp(const base::Context& ctx, int port) {
  const std::string& host = settings_.host;
  // An IPv6 host needs brackets to set the port apart: "::1" and 8443 give "[::1]:8443".
  const std::string text = host.find(':') == std::string::npos
                               ? base::Sprintf("%s:%d", host, port)
                               : base::Sprintf("[%s]:%d", host, port);
  if (port < 0 || port > 65535) return base::Fail("listen tcp %s: invalid port", text);
  boost::system::error_code ec;
  const net::ip::address address = net::ip::make_address(host, ec);
  if (ec) return base::Fail("listen tcp %s: invalid address %q", text, host);
  if (tls_) {
    if (auto status = SetUpTls(); !status) return std::unexpected(status.error());
    // The wait comes before the port is opened, so no client can connect while there is no
    // certificate to present.
    if (auto status = tls_->WaitForCertificate(ctx); !status) {
      return base::Fail("listen tcp %s: waiting for a certificate: %w", text, status.error());
    }
  }
  tcp::acceptor acceptor(ioc_);
  const tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
  // Names the call that failed in the error text, as the steps share one error code and each runs
  // only if those before it succeeded.
  const char* step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) {
    step = "bind";
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) return base::Fail("listen tcp %s: %s: %s", text, step, SystemErrorText(ec));
  // Asked of the socket because port 0 makes the system choose one, and the listener has to report
  // the real number.
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return base::Fail("listen tcp %s: %s", text, SystemErrorText(ec));
  tcp_acceptor_.emplace(std::move(acceptor));
  BeginServing(ctx);
  return std::make_unique<CoreListener>(NetAddress::Tcp(local.address().to_string(), local.port()));
}

base::Result<std::unique_ptr<Listener>> HttpCore::ListenUnix(const base::Context& ctx,
                                                             const std::string& path) {
  struct stat st {};
  // Only a socket file at the path is removed: lstat does not follow a symbolic link, and another
  // kind of file stays and makes bind fail. ENOENT is accepted because the file may have vanished
  // between the two calls.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail("failed to remove an already existing socket file %s: %w", path,
                        base::Error(SystemErrorText(std::strerror(errno))));
    }
  }
  unix_socket::acceptor acceptor(ioc_);
  boost::system::error_code ec;
  const char* step = "socket";
  acceptor.open(unix_socket(), ec);
  if (!ec) {
    step = "bind";
    acceptor.bind(unix_socket::endpoint(path), ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    // A failed listen after a successful bind leaves our own socket file behind.
    if (std::string_view(step) == "listen") unlink(path.c_str());
    return base::Fail("listen unix %s: %s: %s", path, step, SystemErrorText(ec));
  }
  if (stat(path.c_str(), &st) == 0) unix_inode_ = st.st_ino;
  unix_path_ = path;
  unix_acceptor_.emplace(std::move(acceptor));
  BeginServing(ctx);
  return std::make_unique<CoreListener>(NetAddress::Unix(path));
}

base::Status HttpCore::Serve() {
  const unsigned threads = static_cast<unsigned>(
      settings_.handler_threads > 0 ? settings_.handler_threads : DefaultHandlerThreads());
  pool_.emplace(threads);
  // Posted rather than called, so that accepting starts on the network task, and only if shutdown
  // has not come first.
  net::post(ioc_, [self = shared_from_this()] {
    if (self->shutting_down()) return;
    if (self->tcp_acceptor_) self->AcceptTcp();
    if (self->unix_acceptor_) self->AcceptUnix();
  });
  // A throwing completion handler must not end the server: log it and keep running.
  for (;;) {
    try {
      // Returns when no work is left, that is once the acceptors are closed and the sessions and
      // handlers have finished. After an exception it may be called again without restarting the
      // context.
      ioc_.run();
      break;
    } catch (const std::exception& e) {
      logger_.Error(base::Error(e.what()), "http: unexpected failure serving a connection");
    }
  }
  pool_->join();
  cancel_requests_();
  CloseAcceptors();
  return std::unexpected(ErrServerClosed());
}

base::Status HttpCore::Shutdown(const base::Context& ctx) {
  // Set before the task is posted, so sessions started from the listen queue already see it and
  // close after their first response.
  shutting_down_ = true;
  net::post(ioc_, [self = shared_from_this()] {
    self->ServeWaitingAndCloseAcceptors();
    // A pending retry would keep the I/O loop running until it expires.
    self->accept_timer_.cancel();
    self->ForEachSession(&SessionBase::CloseIfIdle);
  });
  // The callback takes and releases mu_ before notifying. Without that, the context could end
  // between the waiter's test and its sleep, and the notice would be lost.
  base::AfterDoneRegistration wake = ctx.AfterDone([this] {
    { std::lock_guard lock(mu_); }
    sessions_cv_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    sessions_cv_.wait(lock, [&] { return sessions_.empty() || ctx.Done(); });
    if (sessions_.empty()) return base::Ok();
  }
  // Out of time: close every connection, then tell running handlers to give up. In this
  // order, no answer of a cancelled handler can reach a client any more.
  net::post(ioc_, [self = shared_from_this()] {
    self->ForEachSession(&SessionBase::ForceClose);
    self->cancel_requests_();
  });
  return std::unexpected(*ctx.Err());
}

void HttpCore::RunHandler(HttpRequest request, std::function<void(HttpResponse)> done) {
  // The guard keeps the network task running until the response has been handed back.
  net::post(*pool_, [self = shared_from_this(), guard = net::make_work_guard(ioc_),
                     request = std::move(request), done = std::move(done)]() mutable {
    HttpResponse response;
    try {
      response = self->handler_(request);
    } catch (const std::exception& e) {
      log::FromContext(request.context)
          .Error(base::Error(e.what()), "http: handler failed", "path", request.path);
      // Without the catch the exception would escape from a pool thread and end the process; this
      // way the client gets an answer and the connection can go on.
      response = TextError(500, "500 Internal Server Error");
    }
    // Only the network task may touch a session, so the response travels back through the I/O
    // queue.
    net::post(self->ioc_, [done = std::move(done), response = std::move(response)]() mutable {
      done(std::move(response));
    });
  });
}

void HttpCore::Register(uint64_t id, std::weak_ptr<SessionBase> session) {
  std::lock_guard lock(mu_);
  sessions_.emplace(id, std::move(session));
}

void HttpCore::Unregister(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    sessions_.erase(id);
  }
  // Notifies after the lock is released, so the woken waiter does not block on it straight away.
  // The core is still alive here because the session being destroyed holds core_.
  sessions_cv_.notify_all();
}

void HttpCore::ForEachSession(void (SessionBase::*action)()) {
  // Collects strong references under the lock and acts after releasing it. If the last reference
  // were dropped while the lock is held, the session's destructor would call Unregister and lock
  // mu_ a second time on the same thread.
  std::vector<std::shared_ptr<SessionBase>> sessions;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, weak] : sessions_) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
  }
  for (auto& session : sessions) ((*session).*action)();
}

void HttpCore::ServeWaitingAndCloseAcceptors() {
  if (unix_acceptor_ && unix_acceptor_->is_open()) {
    // New clients find no socket file from now on (and are refused at once), while
    // those already queued are served.
    RemoveSocketFile();
    // These sessions start as kNew, so the CloseIfIdle pass that follows in Shutdown leaves them
    // to their first request.
    for (auto& socket : TakeWaitingConnections(*unix_acceptor_)) {
      StartSession<UnixStream>(std::move(socket));
    }
  }
  if (tcp_acceptor_ && tcp_acceptor_->is_open()) {
    for (auto& socket : TakeWaitingConnections(*tcp_acceptor_)) {
      if (tls_) {
        StartSession<TlsStream>(std::move(socket));
      } else {
        StartSession<TcpStream>(std::move(socket));
      }
    }
  }
  CloseAcceptors();
}

void HttpCore::RemoveSocketFile() {
  // Only our socket file: another server may have replaced it meanwhile.
  struct stat st {};
  if (stat(unix_path_.c_str(), &st) == 0 && st.st_ino == unix_inode_) unlink(unix_path_.c_str());
}

void HttpCore::CloseAcceptors() {
  boost::system::error_code ignored;
  if (tcp_acceptor_) tcp_acceptor_->close(ignored);
  // Shutdown and the end of Serve both come through here; the open check makes the second pass
  // leave the path alone.
  if (unix_acceptor_ && unix_acceptor_->is_open()) {
    unix_acceptor_->close(ignored);
    RemoveSocketFile();
  }
}

void HttpCore::AcceptTcp() {
  tcp_acceptor_->async_accept(
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return self->OnAcceptError(ec, &HttpCore::AcceptTcp);
        self->accept_backoff_ = {};
        if (self->tls_) {
          self->StartSession<TlsStream>(std::move(socket));
        } else {
          self->StartSession<TcpStream>(std::move(socket));
        }
        // One accept is pending at a time: a success arms the next, and a failure leaves that to
        // the retry timer.
        self->AcceptTcp();
      });
}

void HttpCore::AcceptUnix() {
  unix_acceptor_->async_accept(
      [self = shared_from_this()](boost::system::error_code ec, unix_socket::socket socket) {
        if (ec) return self->OnAcceptError(ec, &HttpCore::AcceptUnix);
        self->accept_backoff_ = {};
        self->StartSession<UnixStream>(std::move(socket));
        self->AcceptUnix();
      });
}

void HttpCore::OnAcceptError(const boost::system::error_code& ec, void (HttpCore::*retry)()) {
  if (shutting_down() || ec == net::error::operation_aborted) return;
  // Temporary failures (out of file descriptors, aborted handshakes) must not stop
  // the server: retry with a growing pause.
  accept_backoff_ = std::min<std::chrono::milliseconds>(
      accept_backoff_.count() == 0 ? std::chrono::milliseconds(5) : accept_backoff_ * 2,
      kMaxAcceptBackoff);
  logger_.Error(base::Error(SystemErrorText(ec)), "http: accept error; retrying", "delay",
                base::FormatDuration(accept_backoff_));
  accept_timer_.expires_after(accept_backoff_);
  accept_timer_.async_wait([self = shared_from_this(), retry](boost::system::error_code wait_ec) {
    if (wait_ec || self->shutting_down()) return;
    ((*self).*retry)();
  });
}

template <class Stream, class Socket>
void HttpCore::StartSession(Socket socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const std::string peer = ec ? std::string("@") : EndpointText(remote);
  const auto local = socket.local_endpoint(ec);
  const std::string server_address = ec ? std::string() : EndpointText(local);
  // Derives from base_ctx_, so cancelling that one reaches the requests of this connection; the
  // logger added here puts both addresses on its lines.
  base::Context ctx = log::NewContext(
      base_ctx_, logger_.WithValues("client_address", peer, "server_address", server_address));
  ctx = base::WithValue(
      ctx, base::kHTTPLocalAddrKey,
      base::NetAddr{std::is_same_v<Stream, UnixStream> ? "unix" : "tcp", server_address});
  const uint64_t id = NextSessionId();
  std::shared_ptr<Session<Stream>> session;
  if constexpr (kIsTls<Stream>) {
    session = std::make_shared<Session<Stream>>(
        shared_from_this(), id, TlsStream(beast::tcp_stream(std::move(socket)), *ssl_), ctx, peer);
  } else {
    session = std::make_shared<Session<Stream>>(shared_from_this(), id, Stream(std::move(socket)),
                                                ctx, peer);
  }
  Register(id, session);
  session->Run();
}

std::shared_ptr<Server> MakeServer(log::Logger logger, std::shared_ptr<HttpCore> core,
                                   Server::ListenFunc listen) {
  // The lambdas share ownership of the core, so it lives at least as long as any of them.
  return std::make_shared<Server>(
      std::move(logger), std::move(listen), [core](Listener&) { return core->Serve(); },
      [core](const base::Context& ctx) { return core->Shutdown(ctx); });
}

}  // namespace

int DefaultHandlerThreads() {
  // hardware_concurrency may return 0, which the floor of 4 covers: 1 hardware thread gives 4
  // handler threads and 8 give 16.
  return static_cast<int>(std::max(4u, 2 * std::thread::hardware_concurrency()));
}

std::shared_ptr<Server> ServeHTTPoverTCP(log::Logger logger, HttpHandler handler, int port,
                                         const HttpSettings& settings) {
  auto core = std::make_shared<HttpCore>(logger, std::move(handler), settings, nullptr);
  return MakeServer(logger, core,
                    [core, port](const base::Context& ctx) { return core->ListenTcp(ctx, port); });
}

std::shared_ptr<Server> ServeHTTPSoverTCP(log::Logger logger, HttpHandler handler, int port,
                                          std::shared_ptr<TlsConfigProvider> tls,
                                          const HttpSettings& settings) {
  auto core = std::make_shared<HttpCore>(logger, std::move(handler), settings, std::move(tls));
  return MakeServer(logger, core,
                    [core, port](const base::Context& ctx) { return core->ListenTcp(ctx, port); });
}

std::shared_ptr<Server> ServeHTTPoverUNIX(log::Logger logger, HttpHandler handler,
                                          std::string socket_path, const HttpSettings& settings) {
  auto core = std::make_shared<HttpCore>(logger, std::move(handler), settings, nullptr);
  return MakeServer(logger, core, [core, path = std::move(socket_path)](const base::Context& ctx) {
    return core->ListenUnix(ctx, path);
  });
}

}  // namespace morwick::runtime
