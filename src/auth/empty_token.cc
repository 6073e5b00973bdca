/*
 * Admits callers that send no token, giving each the one authorizer fixed at construction. NewUnix
 * and NewKube differ only in which configuration section supplies the policy names.
 */
#include "auth/empty_token.h"

#include "base/format.h"

namespace morwick::auth {

base::Result<Authenticated> EmptyToken::Validate(const base::Context&,
                                                 const AuthenticationToken& token) const {
  if (!token.empty()) return base::Fail("expected empty authentication token");
  return Authenticated{authorizer_, std::make_shared<const NoopAuthenticationToken>()};
}

std::shared_ptr<EmptyToken> NewUnix(const std::optional<config::Authentication>& authentication) {
  // Stays default-constructed when either section is missing, the same value NewKube passes
  // without a controller.
  config::PolicyNames allowed;
  if (authentication && authentication->unix_socket) {
    allowed = authentication->unix_socket->allowed_policies;
  }
  return std::make_shared<EmptyToken>(NewAuthorizer(allowed));
}

std::shared_ptr<EmptyToken> NewKube(const std::optional<config::Controller>& controller) {
  return std::make_shared<EmptyToken>(
      NewAuthorizer(controller ? controller->allowed_policies : config::PolicyNames()));
}

}  // namespace morwick::auth
