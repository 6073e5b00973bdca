/*
 * Takes a listener through one life cycle: open it, publish its address, serve on a separate
 * thread, wait for the context to end, shut down and join. The protocol work sits in the three
 * functions given to the constructor. Start reports its progress through address_ and started_,
 * which Port, Ready and WaitForReady read from other tasks.
 */
#include "runtime/server.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"

namespace morwick::runtime {

constexpr auto kShutdownTimeout = std::chrono::seconds(1);

NetAddress NetAddress::Tcp(std::string host, uint16_t port) {
  NetAddress address;
  address.kind = Kind::kTcp;
  address.host = std::move(host);
  address.port = port;
  return address;
}

NetAddress NetAddress::Unix(std::string path) {
  NetAddress address;
  address.kind = Kind::kUnix;
  address.path = std::move(path);
  return address;
}

std::string NetAddress::String() const {
  switch (kind) {
    case Kind::kTcp:
      // A colon in the host marks an IPv6 address, whose brackets keep the port apart: "fe80::1"
      // and 9090 give "[fe80::1]:9090".
      if (host.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", host, port);
      return base::Sprintf("%s:%d", host, port);
    case Kind::kUnix:
      return path;
    case Kind::kOther:
      break;
  }
  return type_name;
}

base::Error ErrServerClosed() {
  static const base::Error error = base::Error::WithKind("http: Server closed", ServerClosed{});
  return error;
}

Server::Server(log::Logger logger, ListenFunc listen, ServeFunc serve, ShutdownFunc shutdown)
    : logger_(std::move(logger)),
      listen_(std::move(listen)),
      serve_(std::move(serve)),
      shutdown_(std::move(shutdown)) {}

base::Status Server::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // running_ also turns away a second Start while the first is still opening its listener,
    // before started_ is notified.
    if (running_ || started_.HasBeenNotified()) return base::Fail("server already started");
    running_ = true;
  }
  logger_.Info("starting server");
  auto listener = listen_(ctx);
  if (!listener) {
    std::lock_guard lock(mu_);
    // Only a failed listen clears the flag, so Start can be tried again after it. Once the server
    // has listened, it cannot be started again.
    running_ = false;
    return base::Fail("failed to open listener: %w", listener.error());
  }
  const NetAddress address = (*listener)->Address();
  {
    std::lock_guard lock(mu_);
    // Stored before the notification, so that a caller released by WaitForReady finds the address
    // in Port.
    address_ = address;
  }
  started_.Notify();
  const log::Logger logger = logger_.WithValues("server_address", address.String());
  logger.Info("started server");

  std::optional<base::Error> serve_error;
  std::thread serve_task([&] {
    base::Status served = serve_(**listener);
    // ServerClosed is the expected result of a shutdown and not a failure.
    if (!served && !served.error().Is<ServerClosed>()) {
      serve_error = base::Errorf("error serving server: %w", served.error());
    }
  });

  ctx.Wait();
  logger.Info("shutting down server");
  // ctx has already ended here, so a timeout derived from it directly would be over at once and
  // leave no time for open requests. WithoutCancel detaches the new context from that end.
  auto [shutdown_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kShutdownTimeout);
  base::Status shut = shutdown_(shutdown_ctx);
  cancel();
  std::optional<base::Error> shutdown_error;
  // Running out of time is not reported as an error of the run.
  if (!shut && !shut.error().Is(base::Canceled()) && !shut.error().Is(base::DeadlineExceeded())) {
    shutdown_error = base::Errorf("failed to shutdown server: %w", shut.error());
  }
  // The join must come before serve_error is read, because the thread writes it without a lock. It
  // also keeps the listener and the captured locals alive while the thread uses them.
  serve_task.join();

  std::vector<base::Error> errors;
  if (serve_error) errors.push_back(*serve_error);
  if (shutdown_error) errors.push_back(*shutdown_error);
  if (!errors.empty()) return base::Fail("failed to run server: %w", base::Join(errors, "\n"));
  return base::Ok();
}

base::Result<int> Server::Port() const {
  std::lock_guard lock(mu_);
  if (!address_) return base::Fail("server not started");
  switch (address_->kind) {
    case NetAddress::Kind::kTcp:
      return address_->port;
    case NetAddress::Kind::kUnix:
      return base::Fail("server is listening on a UNIX socket: %s", address_->path);
    case NetAddress::Kind::kOther:
      break;
  }
  return base::Fail("server is listening on an unknown address type: %s", address_->type_name);
}

base::Status Server::Ready() const {
  if (started_.HasBeenNotified()) return base::Ok();
  return base::Fail("not ready");
}

base::Status Server::WaitForReady(const base::Context& ctx) const { return started_.Wait(ctx); }

}  // namespace morwick::runtime
