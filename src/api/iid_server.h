// The instance-identity REST API server: HTTPS on TCP, one authenticator and issuer
// per configured cloud.
#pragma once

#include <memory>

#include "api/server_options.h"
#include "auth/aws_certificates.h"
#include "auth/cloud_token.h"
#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"
#include "runtime/manager.h"
#include "signer/signer.h"

namespace morwick::api::iid {

struct Options {
  runtime::Interface* manager = nullptr;
  // Signs the server's own TLS certificates.
  std::shared_ptr<signer::Signer> tls_signer;
  NewIssuerFunc new_issuer;
  // The identityDocument section.
  config::IdentityDocument config;
  bool dev_mode = false;
  // Where the Azure and Google key sets come from (the published ones unless
  // `config.keySources` or these say otherwise: a URL set here wins).
  auth::CloudKeySetOptions azure_key_set;
  auth::CloudKeySetOptions google_key_set;
  // Request tasks (runtime::HttpSettings::handler_threads; 0: the default).
  int handler_threads = 0;
};

// Builds the AWS authenticator, then NewGoogle and NewAzure (each when its section is
// present) with an issuer each, registers the TLS manager of "iidrest", and adds the
// server on `config.server.port` of every IPv4 interface with the readiness check
// "server/iidrest". The logger is named "iidrest".
// Errors: "no TLS settings for the instance identity server" without
// `server.tls`; the AWS certificates file's; those of NewGoogle, NewAzure, the TLS
// registration and the manager, unchanged.
base::Status Register(const log::Logger& logger, const Options& options);

}  // namespace morwick::api::iid
