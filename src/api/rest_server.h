// The REST certificate API server: HTTPS on TCP with bearer JWTs, or plain HTTP on a
// Unix socket without credentials.
#pragma once

#include <memory>
#include <optional>

#include "api/server_options.h"
#include "auth/authenticator.h"
#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"
#include "runtime/manager.h"
#include "signer/signer.h"

namespace morwick::api::rest {

struct Options {
  runtime::Interface* manager = nullptr;
  // Signs the server's own TLS certificates.
  std::shared_ptr<signer::Signer> tls_signer;
  NewIssuerFunc new_issuer;
  // The JWT authenticator of TCP listeners.
  std::shared_ptr<const auth::Authenticator> https_authenticator;
  // The server.rest section.
  config::ServerConfigWithUDS config;
  // The server.authentication section (Unix-socket policies).
  std::optional<config::Authentication> auth_config;
  bool dev_mode = false;
  // Request tasks (runtime::HttpSettings::handler_threads; 0: the default).
  int handler_threads = 0;
};

// Builds the server (TCP with TLS when `config.tls` is set, else the Unix socket),
// adds it to the manager with the readiness check "server/rest". Its logger is named
// "rest". Errors of the TLS registration and of the manager are returned unchanged.
base::Status Register(const log::Logger& logger, const Options& options);

}  // namespace morwick::api::rest
