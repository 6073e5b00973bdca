/*
 * Makes the issuer's three typed errors and maps an error to a gRPC status by testing which of
 * those types it carries itself.
 */
#include "issuer/errors.h"

namespace morwick::issuer {

base::Error NewUnauthenticated(std::string message) {
  return base::Error::WithKind(std::move(message), Unauthenticated{});
}

base::Error NewPermissionDenied(std::string message) {
  return base::Error::WithKind(std::move(message), PermissionDenied{});
}

base::Error NewBadRequest(std::string message) {
  return base::Error::WithKind(std::move(message), BadRequest{});
}

GRPCStatus GRPCError(const base::Error& err) {
  // Stays Internal when no test below matches, as for the signing failure that issuer.cc makes
  // with plain base::Fail.
  GRPCCode code = GRPCCode::kInternal;
  if (err.OwnKind<BadRequest>() != nullptr) {
    code = GRPCCode::kInvalidArgument;
  } else if (err.OwnKind<Unauthenticated>() != nullptr) {
    code = GRPCCode::kUnauthenticated;
  } else if (err.OwnKind<PermissionDenied>() != nullptr) {
    code = GRPCCode::kPermissionDenied;
  }
  return GRPCStatus{code, err.message()};
}

}  // namespace morwick::issuer
