// The authenticator for callers that present no credential: Unix-socket
// clients and the Kubernetes controllers.
#pragma once

#include <memory>

#include "auth/authenticator.h"

namespace morwick::auth {

// Accepts only the empty token and answers every caller with the same
// authorizer and the identity "none".
// Thread safety: immutable; safe for concurrent use.
class EmptyToken : public Authenticator {
 public:
  explicit EmptyToken(Authorizer authorizer)
      : authorizer_(std::make_shared<const Authorizer>(std::move(authorizer))) {}

  // Fails with "expected empty authentication token" for a non-empty token.
  base::Result<Authenticated> Validate(const base::Context& ctx,
                                       const AuthenticationToken& token) const override;
  std::string_view Method() const override { return kMethodNone; }

 private:
  std::shared_ptr<const Authorizer> authorizer_;
};

}  // namespace morwick::auth
