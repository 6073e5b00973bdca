// The gRPC certificate API server: TLS over TCP (gRPC's own, behind the ClientHello
// check of TLSListener) with bearer JWTs in the call metadata, or a Unix socket
// without credentials.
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

namespace morwick::api::grpcapi {

// The services a server offers, reflection included, by full name.
inline constexpr const char* kCertificateRequestService =
    "certificates.service.v1alpha1.CertificateRequestService";
inline constexpr const char* kCertificateSigningRequestService =
    "certificates.service.v1alpha1.CertificateSigningRequestService";

struct Options {
  runtime::Interface* manager = nullptr;
  std::shared_ptr<signer::Signer> tls_signer;
  NewIssuerFunc new_issuer;
  std::shared_ptr<const auth::Authenticator> https_authenticator;
  std::optional<config::Authentication> auth_config;
  // The server.grpc section.
  config::ServerConfigWithUDS config;
  bool dev_mode = false;
};

// Builds the server (at most 100 concurrent streams per connection, the metrics
// interceptor, both services and reflection v1 and v1alpha), adds it to the manager with
// the readiness check "server/grpc". Its logger is named "grpc". Errors of the TLS
// registration and of the manager are returned unchanged.
base::Status Register(const log::Logger& logger, const Options& options);

}  // namespace morwick::api::grpcapi
