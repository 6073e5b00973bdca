// The authenticator for callers that present no credential: Unix-socket
// clients and the Kubernetes controllers.
#pragma once

#include <memory>

#include "auth/authenticator.h"
#include "config/config.h"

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

// The authenticator of a Unix-socket listener: its authorizer is narrowed by
// `unixSocket.allowedPolicies` when the section, its member and the list are
// present; otherwise every policy is allowed.
std::shared_ptr<EmptyToken> NewUnix(const std::optional<config::Authentication>& authentication);

// The authenticator of the Kubernetes controllers: narrowed by
// `controller.allowedPolicies` when the section and the list are present.
std::shared_ptr<EmptyToken> NewKube(const std::optional<config::Controller>& controller);

}  // namespace morwick::auth
