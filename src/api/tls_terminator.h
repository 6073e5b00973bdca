// TLS for the gRPC server over TCP, terminated in our own code so that the minimum
// protocol version and the per-handshake certificate follow the serving TLS manager.
// Each accepted connection completes its handshake (ALPN "h2") here; the plaintext end
// of a socket pair is then handed to the gRPC server, and the bytes are copied between
// the TLS connection and the pair until either side ends.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>

#include "base/duration.h"
#include "base/error.h"
#include "log/logger.h"
#include "runtime/server.h"
#include "runtime/tls.h"

namespace morwick::api::grpcapi {

struct TerminatorSettings {
  // How long a client may take to complete its TLS handshake.
  base::Duration handshake_timeout = std::chrono::seconds(10);
};

// Thread safety: Listen, then Serve on one task; Shutdown and OpenConnections from any
// task. Destroy only after Serve has returned: destruction releases every connection
// and handler still pending, and with them the TLS settings.
class TLSTerminator {
 public:
  TLSTerminator(log::Logger logger, std::shared_ptr<runtime::TlsConfigProvider> tls,
                TerminatorSettings settings = {});
  ~TLSTerminator();

  // Listens on TCP 0.0.0.0:`port` (0 picks a free port).
  base::Result<runtime::NetAddress> Listen(int port);
  // Accepts and serves connections for `server` (started, and outliving the call)
  // until Shutdown; then closes every connection.
  base::Status Serve(grpc::Server* server);
  // Stops accepting; with `close_connections`, also ends every open connection.
  void Shutdown(bool close_connections);
  // Client connections accepted and not yet released, handshaking or relaying.
  size_t OpenConnections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morwick::api::grpcapi
