// The one shape of every listening endpoint: a runnable that opens its listener when
// started, serves until the run's context ends, then shuts down gracefully within one
// second. The HTTP variants are built in runtime/http_server.h; other protocols (gRPC)
// provide their own listen, serve and shutdown functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/notification.h"
#include "log/logger.h"
#include "runtime/runnable.h"

namespace morwick::runtime {

// The local address of a listener.
struct NetAddress {
  enum class Kind { kTcp, kUnix, kOther };
  Kind kind = Kind::kOther;
  std::string host;       // kTcp: the IP address
  uint16_t port = 0;      // kTcp
  std::string path;       // kUnix: the socket path
  std::string type_name;  // kOther: the address type's name

  static NetAddress Tcp(std::string host, uint16_t port);
  static NetAddress Unix(std::string path);

  // "0.0.0.0:8080", "[::1]:8080", the socket path, or the type name.
  std::string String() const;
};

// An open listener. Implementations own the operating-system resource.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual NetAddress Address() const = 0;
};

// The kind of the error a serve function returns after a graceful shutdown.
struct ServerClosed {};
// "http: Server closed", of kind ServerClosed.
base::Error ErrServerClosed();

// Thread safety: Start runs once on the manager's task; Port, Ready and WaitForReady
// are safe to call concurrently from any task.
class Server : public Runnable {
 public:
  // Opens the listener.
  using ListenFunc = std::function<base::Result<std::unique_ptr<Listener>>(const base::Context&)>;
  // Serves on the listener; blocks until the server stops. Returns ErrServerClosed()
  // (or success) after a shutdown.
  using ServeFunc = std::function<base::Status(Listener&)>;
  // Stops serving gracefully; gives up when the context ends and returns its error.
  using ShutdownFunc = std::function<base::Status(const base::Context&)>;

  Server(log::Logger logger, ListenFunc listen, ServeFunc serve, ShutdownFunc shutdown);

  // Listens, serves until `ctx` ends, then shuts down within one second.
  // Errors: "server already started", "failed to open listener: %w",
  // "failed to run server: %w" (serve and shutdown errors joined by a line break).
  base::Status Start(const base::Context& ctx) override;

  // The TCP port once listening. Errors: "server not started",
  // "server is listening on a UNIX socket: %s", "server is listening on an unknown
  // address type: %T".
  base::Result<int> Port() const;
  // Success once listening, else "not ready".
  base::Status Ready() const;
  // Waits until listening (success) or until `ctx` ends (its error).
  base::Status WaitForReady(const base::Context& ctx) const;

 private:
  log::Logger logger_;
  ListenFunc listen_;
  ServeFunc serve_;
  ShutdownFunc shutdown_;
  mutable std::mutex mu_;
  bool running_ = false;               // guarded by mu_; a Start is listening or serving
  std::optional<NetAddress> address_;  // guarded by mu_; set once listening
  base::Notification started_;
};

}  // namespace morwick::runtime
