// The assembly of the client-facing API servers of one agent run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/authenticator.h"
#include "base/error.h"
#include "config/config.h"
#include "issuer/audit_log.h"
#include "log/logger.h"
#include "policy/enforcer.h"
#include "runtime/manager.h"
#include "signer/signer.h"

namespace morwick::api {

// Selects the JWT authenticator of the TCP listeners from the server section and
// registers its readiness check (auth::NewHTTPS in the agent).
using NewHTTPSFunc = std::function<base::Result<std::shared_ptr<const auth::Authenticator>>(
    runtime::Interface& manager, const config::Server& server)>;

struct Options {
  runtime::Interface* manager = nullptr;
  // Given to every issuer and used as the TLS signer of every TCP server.
  std::shared_ptr<signer::Signer> signer;
  std::shared_ptr<const policy::PolicyEnforcer> policy_enforcer;
  // The server section.
  std::optional<config::Server> config;
  // The identityDocument section.
  std::optional<config::IdentityDocument> iid_config;
  // The acme section, and the names of the policies it serves a directory for.
  std::optional<config::Acme> acme_config;
  std::vector<std::string> policy_names;
  bool dev_mode = false;
  issuer::auditlog::LogCert log_cert;
  NewHTTPSFunc new_https;
  // The HSM's signing sessions as configured (0: the default). The REST servers run at
  // least as many requests at once, so that every session can be busy.
  int signing_sessions = 0;
};

// Builds, in this order, the HTTPS authenticator (whenever a server section exists),
// the gRPC server, the REST server, the instance-identity server and the ACME server
// (acme::Register, with the TLS manager of "acme"), each with an
// issuer of its own; the first failure ends the assembly, and servers registered
// before it stay registered. The logger is named "server".
// Errors: "failed to create authenticator: %w"; the servers' own, unchanged.
base::Status Register(const log::Logger& logger, const Options& options);

}  // namespace morwick::api
