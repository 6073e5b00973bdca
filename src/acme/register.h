// The assembly of the ACME server for one agent run (called by api::Register).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/authenticator.h"
#include "base/error.h"
#include "config/config.h"
#include "issuer/audit_log.h"
#include "issuer/issuer.h"
#include "log/logger.h"
#include "policy/enforcer.h"
#include "runtime/manager.h"
#include "runtime/tls.h"
#include "signer/signer.h"

namespace morwick::acme {

struct RegisterOptions {
  runtime::Interface* manager = nullptr;
  // The serving TLS settings (api::RegisterTLS for the server type "acme").
  std::shared_ptr<runtime::TlsConfigProvider> tls;
  // Makes the server's issuer around its account authenticator.
  std::function<std::shared_ptr<const issuer::Interface>(
      const log::Logger&, std::shared_ptr<const auth::Authenticator>)>
      new_issuer;
  std::shared_ptr<const policy::PolicyEnforcer> enforcer;
  // The issuers' audit function, which also records revocations.
  issuer::auditlog::LogCert audit;
  // The agent's signer: signs the CRL.
  std::shared_ptr<signer::Signer> signer;
  // The acme section, defaults filled in.
  config::Acme config;
  std::vector<std::string> policy_names;
};

// Opens the store (PostgreSQL when a connection string is configured, else the SQLite
// file, creating its directory when missing), reads the
// external accounts' keys, builds the server, adds it (its validation tasks) and its
// HTTPS listener on `config.port` as runnables with the readiness check
// "server/acme". The logger is named "acme".
// Errors: "failed to create ACME state directory %q: %s", "failed to read %q: %s" (the
// connection string's file), the store's, the external
// accounts', the validation settings', the manager's.
base::Status Register(const log::Logger& logger, const RegisterOptions& options);

}  // namespace morwick::acme
