// The TCP listener of the gRPC server over TLS. gRPC completes the TLS handshakes
// itself but accepts TLS 1.2 whatever the configured minimum, so this listener reads
// the ClientHello of every accepted connection first: a client that offers no
// version at or above the minimum gets a protocol_version alert and is closed; the
// others are handed over, with the bytes read, to gRPC.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "log/logger.h"
#include "runtime/server.h"

namespace morwick::api::grpcapi {

struct ListenerSettings {
  // How long a client may take to send its ClientHello.
  base::Duration hello_timeout = std::chrono::seconds(10);
};

// Takes a connection that passed the check: its descriptor and the bytes read from it
// so far. Returns true when it took the descriptor, false to have it closed.
using Handover = std::function<bool(int fd, std::string received)>;

// Thread safety: Listen, then Serve on one task; Shutdown and OpenConnections from any
// task. Destroy only after Serve has returned: destruction releases every connection
// and handler still pending.
class TLSListener {
 public:
  // `min_version`: the lowest protocol version accepted, 771 (TLS 1.2) or 772 (TLS 1.3).
  TLSListener(log::Logger logger, int min_version, ListenerSettings settings = {});
  ~TLSListener();

  // Listens on TCP 0.0.0.0:`port` (0 picks a free port).
  base::Result<runtime::NetAddress> Listen(int port);
  // Accepts connections until Shutdown and passes those whose client offers an
  // accepted version to `handover`, on this task; returns once, after Shutdown, no
  // connection awaits its ClientHello any more.
  base::Status Serve(Handover handover);
  // Stops accepting; with `close_connections`, also closes every connection still
  // awaiting its ClientHello.
  void Shutdown(bool close_connections);
  // Connections accepted, neither handed over nor closed yet.
  size_t OpenConnections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morwick::api::grpcapi
