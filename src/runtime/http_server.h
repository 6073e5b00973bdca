// HTTP and HTTPS listening servers (plain HTTP over TCP or a Unix socket, HTTPS over
// TCP), each a Server (runtime/server.h) whose requests go to one HttpHandler.
//
// Every connection is served on the server's network task; handlers run on a pool of
// request tasks, so a slow handler never holds up other connections. Malformed
// requests are answered with 400, 413 or 431 and their connection is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/duration.h"
#include "log/logger.h"
#include "runtime/http.h"
#include "runtime/server.h"
#include "runtime/tls.h"

namespace morwick::runtime {

struct HttpSettings {
  // The address TCP listeners bind; "0.0.0.0" (every IPv4 interface) unless set.
  std::string host = "0.0.0.0";
  // Largest accepted request header block; a larger one is answered with 431.
  size_t max_header_bytes = 1 << 20;
  // Largest accepted request body; a larger one is answered with 413.
  size_t max_body_bytes = 8 << 20;
  // How long a kept-alive connection may wait for its next request.
  base::Duration idle_timeout = std::chrono::seconds(90);
  // How long a client may take to send a request's header block (and, for HTTPS, to
  // complete the handshake) from the first byte of the request.
  base::Duration read_header_timeout = std::chrono::seconds(32);
  // Request tasks that run handlers concurrently; 0 chooses DefaultHandlerThreads().
  // Handlers are mostly cryptography and signatures on the HSM's sessions: more tasks
  // than processors and sessions only wait on each other, and every wait costs two
  // context switches.
  int handler_threads = 0;
};

// Twice the processor count, at least 4.
int DefaultHandlerThreads();

// Plain HTTP on TCP `settings.host` and `port` (0 chooses a free port).
std::shared_ptr<Server> ServeHTTPoverTCP(log::Logger logger, HttpHandler handler, int port,
                                         const HttpSettings& settings = {});

// HTTPS on TCP `settings.host` and `port`; certificates and the minimum protocol version
// come only from `tls`, which must outlive the server. It listens once `tls` has a
// certificate (TlsConfigProvider::WaitForCertificate).
std::shared_ptr<Server> ServeHTTPSoverTCP(log::Logger logger, HttpHandler handler, int port,
                                          std::shared_ptr<TlsConfigProvider> tls,
                                          const HttpSettings& settings = {});

// Plain HTTP on the Unix domain socket at `socket_path`. A socket file left at the path
// by an earlier run is removed before listening; anything else there is left untouched
// (and listening then fails).
std::shared_ptr<Server> ServeHTTPoverUNIX(log::Logger logger, HttpHandler handler,
                                          std::string socket_path,
                                          const HttpSettings& settings = {});

}  // namespace morwick::runtime
