// The interface every authenticator implements.
#pragma once

#include <memory>
#include <string_view>

#include "auth/authorizer.h"
#include "auth/token.h"
#include "base/context.h"
#include "base/error.h"

namespace morwick::auth {

// What a successful validation yields: the caller's authorizer and identity.
struct Authenticated {
  std::shared_ptr<const Authorizer> authorizer;
  std::shared_ptr<const AuthenticatedToken> token;
};

// Method labels that authenticators report for audit records.
inline constexpr std::string_view kMethodJWT = "JWT";
inline constexpr std::string_view kMethodIID = "IID";
inline constexpr std::string_view kMethodNone = "NONE";
inline constexpr std::string_view kMethodUnknown = "UNKNOWN";

// Verifies the credential of a request.
// Thread safety: Validate is called concurrently from every request task.
class Authenticator {
 public:
  virtual ~Authenticator() = default;

  // Verifies `token`. Authenticators that need start-up work answer "not ready"
  // until it is done.
  virtual base::Result<Authenticated> Validate(const base::Context& ctx,
                                               const AuthenticationToken& token) const = 0;

  // The authentication method label: kMethodJWT for the JWT authenticators,
  // kMethodIID for the instance-identity ones, kMethodNone for the no-credential
  // one, kMethodUnknown for anything else.
  virtual std::string_view Method() const { return kMethodUnknown; }
};

}  // namespace morwick::auth
