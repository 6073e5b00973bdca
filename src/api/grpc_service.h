// The gRPC certificate services: key generation and CSR signing in front of the issuer.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>

#include "auth/token.h"
#include "base/error.h"
#include "issuer/issuer.h"
#include "log/logger.h"
#include "v1alpha1/service/certificaterequest.grpc.pb.h"
#include "v1alpha1/service/certificatesigningrequest.grpc.pb.h"

namespace morwick::api::grpcapi {

// The kind of errors that carry their own gRPC status code.
struct StatusCode {
  grpc::StatusCode code;
};

// Reads the credential of a call.
using AuthTokenFunc =
    std::function<base::Result<auth::AuthenticationToken>(const grpc::ServerContext&)>;

// The bearer token of the "authorization" metadata (TCP listeners). Errors:
// Unauthenticated "authorization token required" without any metadata, Unauthenticated
// "authorization was not provided" without that key, and the bearer-format error
// (without a code, so the client sees Unknown).
base::Result<auth::AuthenticationToken> ReadTokenFromContext(const grpc::ServerContext& context);
AuthTokenFunc NewJwtAuthenticationToken();
AuthTokenFunc NewNoopAuthenticationToken();

// The status of an error: its own code when it has one, else Unknown.
grpc::Status TokenErrorStatus(const base::Error& err);
// The issuer's mapping: BadRequest InvalidArgument, Unauthenticated Unauthenticated,
// PermissionDenied PermissionDenied, anything else Internal; the message is the text.
grpc::Status IssuerErrorStatus(const base::Error& err);

// What every call of one server shares. Immutable after construction.
struct CallEnv {
  std::shared_ptr<const issuer::Interface> issuer;
  AuthTokenFunc auth_token_func;
  // The listener's network, "tcp" or "unix": the audit records' interface.
  std::string network;
  // The request context of a call: the server's logger, and the peer with the
  // listener's network.
  base::Context CallContext(const grpc::ServerContext& context, const log::Logger& log) const;
};

// The issuer request of a key-generation call, with proto3 presence deciding what is
// absent. Pure; exposed for tests and fuzzing.
issuer::CertificateParamsRequest ParamsRequest(
    const certificates::v1alpha1::CertificateRequest& request);

class V1alpha1CertificateRequest
    : public certificates::service::v1alpha1::CertificateRequestService::Service {
 public:
  V1alpha1CertificateRequest(const log::Logger& grpc_log, std::shared_ptr<const CallEnv> env)
      : log_(grpc_log.WithName("v1alpha1/CertificateRequest")), env_(std::move(env)) {}
  grpc::Status Create(
      grpc::ServerContext* context,
      const certificates::service::v1alpha1::CreateCertificateRequest* request,
      certificates::service::v1alpha1::CreateCertificateRequestResponse* response) override;

 private:
  const log::Logger log_;
  const std::shared_ptr<const CallEnv> env_;
};

class V1alpha1CertificateSigningRequest
    : public certificates::service::v1alpha1::CertificateSigningRequestService::Service {
 public:
  V1alpha1CertificateSigningRequest(const log::Logger& grpc_log, std::shared_ptr<const CallEnv> env)
      : log_(grpc_log.WithName("v1alpha1/CertificateSigningRequest")), env_(std::move(env)) {}
  grpc::Status Create(
      grpc::ServerContext* context,
      const certificates::service::v1alpha1::CreateCertificateSigningRequest* request,
      certificates::service::v1alpha1::CreateCertificateSigningRequestResponse* response) override;

 private:
  const log::Logger log_;
  const std::shared_ptr<const CallEnv> env_;
};

}  // namespace morwick::api::grpcapi
