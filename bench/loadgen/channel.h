// One client slot of the load generator: a connection (or a stream on a shared
// connection) that carries one request at a time.
#pragma once

#include <functional>
#include <string_view>

namespace morwick::loadgen {

// Called once per request with an empty kind on success, else the kind of failure
// ("connect", "tls", "write", "read", "timeout", "http_503", "grpc_UNAVAILABLE",
// "no_certificate", ...).
using Done = std::function<void(std::string_view error_kind)>;

// Thread safety: Send may be called from any thread, but only when the previous
// request's Done has run (one request in flight per channel). Done runs on a thread
// of the transport.
class Channel {
 public:
  virtual ~Channel() = default;
  // Sends one certificate request, (re)connecting first when needed.
  virtual void Send(Done done) = 0;
};

}  // namespace morwick::loadgen
