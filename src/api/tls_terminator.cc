/*
 * Accepts TCP clients, ends their TLS and relays the plaintext to gRPC, all on one event loop that
 * runs inside Serve. Listen must succeed before serving, because it prepares the TLS context and
 * the acceptor that the loop uses. Accept turns each socket into a Connection, which goes from
 * handshake to socket pair to two independent copy loops and is kept alive by the shared pointers
 * in its own pending handlers. Shutdown may come from another thread, so it sets a flag under the
 * mutex and posts the remaining work to the loop.
 */
#include "api/tls_terminator.h"

#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <map>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "runtime/tls_context.h"

namespace morwick::api::grpcapi {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;

// One TLS record's worth: every read is forwarded whole before the next is started.
constexpr size_t kCopyBuffer = 16 * 1024;

}  // namespace

// Owned by the TLSTerminator alone. The handlers queued on ioc_ and the connections
// they keep alive refer to it by plain pointer: they live inside ioc_, which the Impl
// outlives, so destroying the Impl destroys every pending handler and connection with
// it, and nothing that a handler holds can keep the Impl (and, through the TLS
// settings, the signer and its key) alive.
class TLSTerminator::Impl {
 public:
  Impl(log::Logger logger, std::shared_ptr<runtime::TlsConfigProvider> tls,
       TerminatorSettings settings)
      : logger_(std::move(logger)),
        tls_config_{std::move(tls), logger_, "h2"},
        settings_(settings) {}

  base::Result<runtime::NetAddress> Listen(int port);
  base::Status Serve(grpc::Server* server);
  void Shutdown(bool close_connections);

  // Hands `fd` to gRPC unless shutting down; false when refused (the caller closes it).
  bool HandOver(int fd) {
    // The lock is held across the hand-over, not just the check, so once Shutdown has returned no
    // further descriptor reaches the server.
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    grpc::AddInsecureChannelFromFd(server_, fd);
    return true;
  }

  class Connection;
  // Weak pointers, so the map does not keep a finished connection alive; ~Connection removes the
  // entry.
  std::map<uint64_t, std::weak_ptr<Connection>> connections_;  // network task only
  uint64_t next_id_ = 1;                                       // network task only
  std::atomic<size_t> live_connections_{0};

  const log::Logger logger_;
  const runtime::ServerTlsConfig tls_config_;
  const TerminatorSettings settings_;
  // Members are destroyed in reverse order, so ioc_ goes before connections_ and
  // live_connections_, which ~Connection still touches when the leftover handlers are destroyed
  // with the loop. Keep those two declared above it.
  net::io_context ioc_{1};
  ssl::context ssl_{ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor_;

 private:
  void Accept();

  std::mutex mu_;
  bool stopping_ = false;           // guarded by mu_
  grpc::Server* server_ = nullptr;  // guarded by mu_
};

// One client connection. Every member runs on the network task.
class TLSTerminator::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl* impl, tcp::socket socket, uint64_t id)
      : impl_(impl),
        id_(id),
        tls_(std::move(socket), impl_->ssl_),
        pair_(impl_->ioc_),
        timer_(impl_->ioc_) {
    impl_->live_connections_.fetch_add(1);
  }
  ~Connection() {
    impl_->connections_.erase(id_);
    impl_->live_connections_.fetch_sub(1);
  }

  void Start() {
    timer_.expires_after(impl_->settings_.handshake_timeout);
    // Cancelling the timer also runs this handler, but with an error code; a real expiry arrives
    // without one and closes the connection.
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Close();
    });
    tls_.async_handshake(
        ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
          self->timer_.cancel();
          // closed_ can be set even when the handshake succeeded: the timer may have expired while
          // this handler was already queued.
          if (ec || self->closed_) {
            self->impl_->logger_.V(1).Info("grpc: TLS handshake error", "err", ec.message());
            return self->Close();
          }
          self->Connect();
        });
  }

  // Repeated calls do nothing. Closing both sockets makes the outstanding reads and writes fail,
  // so their handlers run, drop their references and let the object be destroyed.
  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    tls_.lowest_layer().close(ignored);
    pair_.close(ignored);
  }

 private:
  void Connect() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      impl_->logger_.Error(base::Error(std::strerror(errno)), "grpc: cannot create socket pair");
      return Close();
    }
    boost::system::error_code ec;
    pair_.assign(local(), fds[0], ec);
    // After a failed assign pair_ does not own fds[0], so both ends are closed by hand. Once it
    // succeeds, Close releases fds[0] through pair_.
    if (ec) {
      ::close(fds[0]);
      ::close(fds[1]);
      return Close();
    }
    // gRPC owns fds[1] from here on.
    if (!impl_->HandOver(fds[1])) {
      ::close(fds[1]);
      return Close();
    }
    CopyUp();
    CopyDown();
  }

  // Client to gRPC. The client's end of stream is passed on as a half close.
  void CopyUp() {
    // The next read starts only after this one's write has finished, so up_ has one user at a time
    // and a slow gRPC side holds back the client.
    tls_.async_read_some(net::buffer(up_),
                         [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                           if (ec) {
                             boost::system::error_code ignored;
                             // Only the sending direction ends here. CopyDown keeps running, so
                             // replies still on their way reach the client, and the connection
                             // closes when gRPC closes its end.
                             self->pair_.shutdown(local::socket::shutdown_send, ignored);
                             return;
                           }
                           net::async_write(self->pair_, net::buffer(self->up_, n),
                                            [self](boost::system::error_code ec, size_t) {
                                              if (ec) return self->Close();
                                              self->CopyUp();
                                            });
                         });
  }

  // gRPC to client. gRPC closing its end ends the connection.
  void CopyDown() {
    pair_.async_read_some(net::buffer(down_),
                          [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                            if (ec) return self->Close();
                            net::async_write(self->tls_, net::buffer(self->down_, n),
                                             [self](boost::system::error_code ec, size_t) {
                                               if (ec) return self->Close();
                                               self->CopyDown();
                                             });
                          });
  }

  Impl* const impl_;
  const uint64_t id_;
  ssl::stream<tcp::socket> tls_;
  local::socket pair_;
  net::steady_timer timer_;
  bool closed_ = false;
  std::array<char, kCopyBuffer> up_;
  std::array<char, kCopyBuffer> down_;
};

base::Result<runtime::NetAddress> TLSTerminator::Impl::Listen(int port) {
  if (auto configured = runtime::ConfigureServerTls(ssl_.native_handle(), &tls_config_);
      !configured) {
    return std::unexpected(configured.error());
  }
  const std::string text = base::Sprintf("0.0.0.0:%d", port);
  // Built as a local and moved into acceptor_ only after every step has worked, so a failure
  // closes the socket and leaves acceptor_ empty.
  tcp::acceptor acceptor(ioc_);
  const tcp::endpoint endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port));
  boost::system::error_code ec;
  // Each step runs only while ec is clear, so ec keeps the first failure for the message below.
  // reuse_address has to be set before bind to take effect.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("listen tcp %s: %s", text, ec.message());
  // Read back from the socket because with port 0 the system chooses, and the caller needs the
  // real number.
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return base::Fail("listen tcp %s: %s", text, ec.message());
  acceptor_.emplace(std::move(acceptor));
  return runtime::NetAddress::Tcp(bound.address().to_string(), bound.port());
}

void TLSTerminator::Impl::Accept() {
  acceptor_->async_accept([self = this](boost::system::error_code ec, tcp::socket socket) {
    // A closed acceptor means Shutdown has run. Not accepting again takes this work off the loop,
    // which lets run() return once the connections are gone too.
    if (!self->acceptor_->is_open()) return;
    if (!ec) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const uint64_t id = self->next_id_++;
      auto connection = std::make_shared<Connection>(self, std::move(socket), id);
      self->connections_[id] = connection;
      connection->Start();
    } else {
      self->logger_.V(1).Info("grpc: accept error", "err", ec.message());
    }
    self->Accept();
  });
}

base::Status TLSTerminator::Impl::Serve(grpc::Server* server) {
  {
    std::lock_guard lock(mu_);
    server_ = server;
    if (stopping_) return base::Ok();
  }
  // If the close posted by Shutdown gets queued ahead of this, the accept fails on the closed
  // acceptor and its handler stops there.
  net::post(ioc_, [this] { Accept(); });
  // An exception from a handler leaves run() without stopping the context, so calling it again
  // carries on with the other connections. A normal return means no work is left: after
  // Shutdown(false), that is when the last client has gone.
  for (;;) {
    try {
      ioc_.run();
      return base::Ok();
    } catch (const std::exception& e) {
      logger_.Error(base::Error(e.what()), "grpc: unexpected failure serving a connection");
    }
  }
}

void TLSTerminator::Impl::Shutdown(bool close_connections) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  net::post(ioc_, [self = this, close_connections] {
    boost::system::error_code ignored;
    if (self->acceptor_) self->acceptor_->close(ignored);
    if (!close_connections) return;
    // Strong references are gathered first because ~Connection erases from connections_; a
    // connection dying during the loop over the map would invalidate the iterator.
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& [id, weak] : self->connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) c->Close();
  });
}

TLSTerminator::TLSTerminator(log::Logger logger, std::shared_ptr<runtime::TlsConfigProvider> tls,
                             TerminatorSettings settings)
    : impl_(std::make_unique<Impl>(std::move(logger), std::move(tls), settings)) {}

TLSTerminator::~TLSTerminator() = default;

base::Result<runtime::NetAddress> TLSTerminator::Listen(int port) { return impl_->Listen(port); }
base::Status TLSTerminator::Serve(grpc::Server* server) { return impl_->Serve(server); }
void TLSTerminator::Shutdown(bool close_connections) { impl_->Shutdown(close_connections); }
size_t TLSTerminator::OpenConnections() const { return impl_->live_connections_.load(); }

}  // namespace morwick::api::grpcapi
