/*
 * Turns each certificate call into one issuer call and its outcome into a gRPC status. Both Create
 * methods take the same path: read the credential through the shared CallEnv, translate the
 * message into an issuer request, call the issuer, then map its error or fill the response.
 * Credential errors and issuer errors go through separate mappings, since the former may carry a
 * gRPC code as their kind. A call keeps its request data in locals, so concurrent calls share just
 * the environment and the logger.
 */
#include "api/grpc_service.h"

#include <openssl/crypto.h>

#include "api/rest_body.h"
#include "auth/bearer.h"
#include "base/net_addr.h"
#include "issuer/errors.h"
#include "log/global.h"

namespace morwick::api::grpcapi {
namespace {

// The code travels as the error's kind, where TokenErrorStatus finds it again.
base::Error WithCode(grpc::StatusCode code, std::string message) {
  return base::Error::WithKind(std::move(message), StatusCode{code});
}

// Wraps a singular proto field for a list-valued subject attribute. An absent or blank value gives
// an empty list, not a list holding one blank string; a present "DE" gives {"DE"}.
std::vector<std::string> SingleValue(bool present, const std::string& value) {
  if (!present || rest::IsBlank(value)) return {};
  return {value};
}

template <class Repeated>
std::vector<std::string> List(const Repeated& values) {
  return std::vector<std::string>(values.begin(), values.end());
}

}  // namespace

base::Result<auth::AuthenticationToken> ReadTokenFromContext(const grpc::ServerContext& context) {
  const auto& metadata = context.client_metadata();
  if (metadata.empty()) {
    return std::unexpected(
        WithCode(grpc::StatusCode::UNAUTHENTICATED, "authorization token required"));
  }
  // gRPC metadata keys are lower case on the wire, so this exact lookup is enough.
  auto it = metadata.find("authorization");
  if (it == metadata.end()) {
    return std::unexpected(
        WithCode(grpc::StatusCode::UNAUTHENTICATED, "authorization was not provided"));
  }
  // Metadata values are not null-terminated, so the view needs the explicit length. It points into
  // memory owned by the context.
  return auth::ParseJWT(std::string_view(it->second.data(), it->second.size()));
}

AuthTokenFunc NewJwtAuthenticationToken() { return ReadTokenFromContext; }

// Never fails and reads no metadata: the issuer receives a default-constructed token.
AuthTokenFunc NewNoopAuthenticationToken() {
  return [](const grpc::ServerContext&) -> base::Result<auth::AuthenticationToken> {
    return auth::AuthenticationToken();
  };
}

grpc::Status TokenErrorStatus(const base::Error& err) {
  if (const StatusCode* code = err.OwnKind<StatusCode>()) {
    return grpc::Status(code->code, err.message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.message());
}

grpc::Status IssuerErrorStatus(const base::Error& err) {
  issuer::GRPCStatus status = issuer::GRPCError(err);
  // The number passes through unchanged, so the issuer's codes have to use gRPC's numbering.
  return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message);
}

base::Context CallEnv::CallContext(const grpc::ServerContext& context,
                                   const log::Logger& log) const {
  // Built on Background, not on the gRPC context: the logger and the peer are added here, while
  // the call's deadline and cancellation are not carried over.
  base::Context ctx = log::NewContext(base::Context::Background(), log);
  return base::WithValue(ctx, base::kGRPCPeerKey, base::NetAddr{network, context.peer()});
}

issuer::CertificateParamsRequest ParamsRequest(
    const certificates::v1alpha1::CertificateRequest& request) {
  issuer::CertificateParamsRequest params;
  // The issuer takes the key type by enum name. Proto3 enums are open, so an undefined number can
  // arrive, and KeyType_Name returns an empty string for it.
  if (request.has_key_type()) {
    params.private_key_type = certificates::v1alpha1::KeyType_Name(request.key_type());
  }
  params.public_key = request.public_key();
  if (request.has_validity_period()) params.validity_period = request.validity_period();
  if (request.has_subject()) {
    const auto& subject = request.subject();
    // A present common name is copied even when blank, unlike the four attributes below, where
    // SingleValue drops blanks.
    if (subject.has_common_name()) params.subject.common_name = subject.common_name();
    params.subject.country = SingleValue(subject.has_country(), subject.country());
    params.subject.state = SingleValue(subject.has_state(), subject.state());
    params.subject.locality = SingleValue(subject.has_locality(), subject.locality());
    params.subject.organization = SingleValue(subject.has_organization(), subject.organization());
    // Repeated fields have no presence: none sent gives an empty list, and blank elements are
    // kept.
    params.subject.organizational_unit = List(subject.org_units());
  }
  if (request.has_alt_names()) {
    const auto& names = request.alt_names();
    params.alt_names.dns_names = List(names.dns_names());
    params.alt_names.ip_addresses = List(names.ip_addresses());
    params.alt_names.email_addresses = List(names.email_addresses());
    params.alt_names.uris = List(names.uris());
  }
  return params;
}

grpc::Status V1alpha1CertificateRequest::Create(
    grpc::ServerContext* context,
    const certificates::service::v1alpha1::CreateCertificateRequest* request,
    certificates::service::v1alpha1::CreateCertificateRequestResponse* response) {
  auto token = env_->auth_token_func(*context);
  if (!token) return TokenErrorStatus(token.error());
  const issuer::CertificateParamsRequest params = ParamsRequest(request->request());
  // The callback ignores the authenticated token because all parameters come from the request. It
  // holds params by reference, so params must outlive this call.
  auto issued = env_->issuer->IssueCertificateForParams(
      env_->CallContext(*context, log_), *token, request->request().policy_name(),
      [&params](const auth::AuthenticatedToken&) { return params; });
  if (!issued) return IssuerErrorStatus(issued.error());
  log_.V(3).Info("signed certificate with key pair generation");
  auto* out = response->mutable_response();
  out->set_certificate_chain(issued->chain_pem);
  out->set_private_key(issued->private_key_pem);
  // The setter above copied the key into the response, so this wipes the local copy alone. Wiping
  // before the copy would send zeros to the client. OPENSSL_cleanse is used because a plain memset
  // before destruction may be optimized away.
  OPENSSL_cleanse(issued->private_key_pem.data(), issued->private_key_pem.size());
  return grpc::Status::OK;
}

grpc::Status V1alpha1CertificateSigningRequest::Create(
    grpc::ServerContext* context,
    const certificates::service::v1alpha1::CreateCertificateSigningRequest* request,
    certificates::service::v1alpha1::CreateCertificateSigningRequestResponse* response) {
  auto token = env_->auth_token_func(*context);
  if (!token) return TokenErrorStatus(token.error());
  // Checked after the credential, so a call lacking both gets the credential error. Only emptiness
  // is tested here; the bytes go to the issuer as they came.
  if (!request->has_request() || request->request().request().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid CSR value");
  }
  const auto& inner = request->request();
  issuer::CertificateRequest csr;
  csr.csr_bytes = inner.request();
  if (inner.has_validity_period()) csr.validity_period = inner.validity_period();
  auto issued =
      env_->issuer->IssueCertificate(env_->CallContext(*context, log_), *token, inner.policy_name(),
                                     [&csr](const auth::AuthenticatedToken&) { return csr; });
  if (!issued) return IssuerErrorStatus(issued.error());
  log_.V(3).Info("signed certificate");
  response->mutable_response()->set_certificate_chain(issued->chain_pem);
  return grpc::Status::OK;
}

}  // namespace morwick::api::grpcapi
