// One client slot of the load generator: a connection (or a stream on a shared
// connection) that carries one request at a time.
#pragma once

#include <functional>
#include <string>

namespace morwick::loadgen {

// What one request came to.
struct Answer {
  // Empty on success, else the kind of failure: "connect_refused" (nothing listens),
  // "connect", "tls", "write", "read" (the connection closed before an answer),
  // "timeout", "http_503" (an error answer with a message), "http_503_without_message",
  // "grpc_UNAVAILABLE", "no_certificate", or a kind the answer's inspection gave.
  std::string error;
  // What the server or the transport said about a failure, when anything.
  std::string detail;
  // The certificate chain of a success (PEM, the issued certificate first).
  std::string chain;
  // Filled by an inspection: the fingerprint of the certificate that signed it.
  std::string intermediate;
};

// Called once per request.
using Done = std::function<void(Answer)>;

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
