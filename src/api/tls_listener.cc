/*
 * Accepts TCP connections and holds each one only until its ClientHello can be judged. One
 * io_context, run by the task that calls Serve, carries all socket work; Shutdown posts its work
 * there, so the acceptor and the connection map need no lock. A Connection reads until the hello
 * parses, then sends an alert, closes, or releases its descriptor to the handover callback.
 * Pending handlers own the connections, so Serve returns when the acceptor is closed and the last
 * handler has run. Listen must succeed before Serve, which uses the acceptor it stores.
 */
#include "api/tls_listener.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <map>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "runtime/tls_client_hello.h"

namespace morwick::api::grpcapi {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Read at a time while the ClientHello is incomplete; hellos mostly take one read.
constexpr size_t kReadChunk = 4096;

// A fatal protocol_version alert record (RFC 8446 6.2).
constexpr std::array<char, 7> kProtocolVersionAlert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};

}  // namespace

// Owned by the TLSListener alone. The handlers queued on ioc_ and the connections they
// keep alive refer to it by plain pointer: they live inside ioc_, which the Impl
// outlives, so destroying the Impl destroys every pending handler and connection with
// it.
class TLSListener::Impl {
 public:
  Impl(log::Logger logger, int min_version, ListenerSettings settings)
      : logger_(std::move(logger)), min_version_(min_version), settings_(settings) {}

  base::Result<runtime::NetAddress> Listen(int port);
  base::Status Serve(Handover handover);
  void Shutdown(bool close_connections);

  class Connection;
  std::map<uint64_t, std::weak_ptr<Connection>> connections_;  // network task only
  uint64_t next_id_ = 1;                                       // network task only
  // Atomic because OpenConnections reads it from other tasks, while connections change it on the
  // network task.
  std::atomic<size_t> live_connections_{0};

  const log::Logger logger_;
  const int min_version_;
  const ListenerSettings settings_;
  Handover handover_;  // set before the network task starts
  // Must stay declared after connections_ and live_connections_. Members are destroyed in reverse
  // order, and destroying ioc_ drops the pending handlers and with them the last connections,
  // whose destructors still use both.
  net::io_context ioc_{1};
  std::optional<tcp::acceptor> acceptor_;

 private:
  void Accept();

  std::mutex mu_;
  bool stopping_ = false;  // guarded by mu_
};

// One client connection until its ClientHello is judged. Every member runs on the
// network task.
class TLSListener::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl* impl, tcp::socket socket, uint64_t id)
      : impl_(impl), id_(id), socket_(std::move(socket)), timer_(impl_->ioc_) {
    impl_->live_connections_.fetch_add(1);
  }
  ~Connection() {
    // The map holds only weak pointers, so the entry has to be removed here, or it would stay
    // behind for each finished connection.
    impl_->connections_.erase(id_);
    impl_->live_connections_.fetch_sub(1);
  }

  void Start() {
    timer_.expires_after(impl_->settings_.hello_timeout);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // A cancelled timer arrives with an error code. The closed_ test covers a timer that had
      // already expired and was queued when the connection was closed or handed over.
      if (!ec && !self->closed_) self->Refuse("no ClientHello in time");
    });
    Read();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    // Closing the socket makes a pending read finish with an error; its handler then sees closed_
    // and returns without logging a second reason.
    socket_.close(ignored);
  }

 private:
  void Read() {
    // received_ starts empty and a read adds at most n bytes, so it never grows past
    // kMaxClientHelloBytes and the subtraction cannot wrap around.
    const size_t n = std::min(kReadChunk, runtime::kMaxClientHelloBytes - received_.size());
    chunk_.resize(n);
    socket_.async_read_some(net::buffer(chunk_),
                            [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                              if (self->closed_) return;
                              if (ec) return self->Refuse(ec.message());
                              self->received_.append(self->chunk_.data(), n);
                              self->Judge();
                            });
  }

  void Judge() {
    auto hello = runtime::ParseClientHello(received_);
    if (!hello) return Refuse(hello.error().message());
    // No error but no value either means that the hello is still incomplete, so more bytes are
    // read and the whole buffer is parsed again.
    if (!hello->has_value()) return Read();
    const uint16_t version = runtime::NegotiatedVersion(**hello);
    // With a minimum of 772, a client that negotiates 771 gets the alert; with a minimum of 771
    // the same client passes.
    if (version < impl_->min_version_) {
      impl_->logger_.V(1).Info(
          "grpc: TLS handshake error", "err",
          base::Sprintf("client offers no protocol version at or above %d", impl_->min_version_));
      // The alert has static storage, so the buffer stays valid during the write. The hello timer
      // keeps running and closes the socket if the client does not let the write finish.
      return net::async_write(
          socket_, net::buffer(kProtocolVersionAlert),
          [self = shared_from_this()](boost::system::error_code, size_t) { self->Close(); });
    }
    // Without this the timer's handler would keep the connection object alive, counted as open and
    // holding up the return of Serve, until the timeout ran out.
    timer_.cancel();
    boost::system::error_code ec;
    // release() gives up the descriptor without closing it, so from here on exactly one side must
    // close it: the callback if it returns true, otherwise the code below. The bytes already read
    // go along because they can no longer be read from the socket.
    const int fd = socket_.release(ec);
    closed_ = true;
    if (ec) return impl_->logger_.V(1).Info("grpc: TLS handshake error", "err", ec.message());
    if (!impl_->handover_(fd, std::move(received_))) ::close(fd);
  }

  void Refuse(const std::string& reason) {
    impl_->logger_.V(1).Info("grpc: TLS handshake error", "err", reason);
    Close();
  }

  Impl* const impl_;
  const uint64_t id_;
  tcp::socket socket_;
  net::steady_timer timer_;
  // Set once the socket is closed or released; handlers that run later test it before they touch
  // the connection.
  bool closed_ = false;
  std::string received_;
  std::string chunk_;
};

base::Result<runtime::NetAddress> TLSListener::Impl::Listen(int port) {
  const std::string text = base::Sprintf("0.0.0.0:%d", port);
  tcp::acceptor acceptor(ioc_);
  const tcp::endpoint endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port));
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("listen tcp %s: %s", text, ec.message());
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return base::Fail("listen tcp %s: %s", text, ec.message());
  // Stored only after every step has succeeded. On an earlier error the local acceptor closes its
  // own socket and acceptor_ stays empty.
  acceptor_.emplace(std::move(acceptor));
  return runtime::NetAddress::Tcp(bound.address().to_string(), bound.port());
}

void TLSListener::Impl::Accept() {
  acceptor_->async_accept([self = this](boost::system::error_code ec, tcp::socket socket) {
    // Shutdown closes the acceptor, which completes the pending accept; returning here ends the
    // accept loop. Other accept errors are logged and the loop goes on.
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

base::Status TLSListener::Impl::Serve(Handover handover) {
  handover_ = std::move(handover);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return base::Ok();
  }
  // If Shutdown comes in after the test above, its close may run before this Accept. The accept
  // then fails on the closed acceptor and its handler ends the loop.
  net::post(ioc_, [this] { Accept(); });
  for (;;) {
    try {
      ioc_.run();
      return base::Ok();
    } catch (const std::exception& e) {
      // An exception from a handler leaves run() without stopping the context, so calling run()
      // again goes on with the remaining handlers and one failure does not end the server.
      logger_.Error(base::Error(e.what()), "grpc: unexpected failure serving a connection");
    }
  }
}

void TLSListener::Impl::Shutdown(bool close_connections) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  net::post(ioc_, [self = this, close_connections] {
    boost::system::error_code ignored;
    if (self->acceptor_) self->acceptor_->close(ignored);
    if (!close_connections) return;
    // Strong references are collected first because dropping the last one runs ~Connection, which
    // erases from connections_ and would break the loop over it.
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& [id, weak] : self->connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) c->Close();
  });
}

TLSListener::TLSListener(log::Logger logger, int min_version, ListenerSettings settings)
    : impl_(std::make_unique<Impl>(std::move(logger), min_version, settings)) {}

TLSListener::~TLSListener() = default;

base::Result<runtime::NetAddress> TLSListener::Listen(int port) { return impl_->Listen(port); }
base::Status TLSListener::Serve(Handover handover) { return impl_->Serve(std::move(handover)); }
void TLSListener::Shutdown(bool close_connections) { impl_->Shutdown(close_connections); }
size_t TLSListener::OpenConnections() const { return impl_->live_connections_.load(); }

}  // namespace morwick::api::grpcapi
