// What both controllers share about issuance outcomes.
#pragma once

#include "base/error.h"
#include "issuer/errors.h"

namespace morwick::controller {

inline constexpr char kWaitingApprovalMessage[] =
    "Waiting for the Approved condition before issuing";
inline constexpr char kErrorSigningMessage[] = "morwick failed to sign the request and will retry";
inline constexpr char kSignedMessage[] = "morwick signed the request";

// Issuer failures that mark a request failed (authentication, authorization and
// bad requests, policy refusals included); any other failure is retried.
inline bool IsRequestRefused(const base::Error& err) {
  return err.Is<issuer::Unauthenticated>() || err.Is<issuer::BadRequest>() ||
         err.Is<issuer::PermissionDenied>();
}

}  // namespace morwick::controller
