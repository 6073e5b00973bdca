// The server side of TLS shared by the HTTPS servers: the minimum protocol version
// and the certificate chosen on every handshake come from a TlsConfigProvider.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "base/error.h"
#include "log/logger.h"
#include "runtime/tls.h"

namespace morwick::runtime {

struct ServerTlsConfig {
  std::shared_ptr<TlsConfigProvider> provider;
  // Handshakes that get no certificate are logged here at verbosity 1.
  log::Logger logger;
};

// Sets up `ctx` for serving: no renegotiation or compression, server cipher
// preference, the provider's minimum version and per-handshake certificate.
// REQUIRES: `config` outlives `ctx`. Error: "unsupported minimum TLS version %d".
base::Status ConfigureServerTls(SSL_CTX* ctx, const ServerTlsConfig* config);

}  // namespace morwick::runtime
