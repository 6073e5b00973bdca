/*
 * Chooses the authenticator for a server from its configuration and registers it with the manager
 * through the chosen factory. The custom-claims settings are looked at first, so they win when
 * both kinds are present.
 */
#include "auth/new_https.h"

#include "auth/jwt_custom_claims.h"
#include "auth/jwt_standard_claims.h"
#include "base/format.h"

namespace morwick::auth {

base::Result<std::shared_ptr<Authenticator>> NewHTTPS(runtime::Interface& manager,
                                                      const config::Server& server) {
  const std::optional<config::Authentication>& authentication = server.authentication;
  if (authentication && authentication->jwt) {
    auto made = NewCustomClaims(manager, *authentication->jwt, server.authorization);
    if (!made) return base::Fail(made.error());
    // Unwrapped because the factory's Result holds a pointer to the derived class, which converts
    // to the base pointer returned here.
    return *made;
  }
  if (authentication && authentication->jwt_standard_claims) {
    auto made = NewStandardClaims(manager, *authentication->jwt_standard_claims);
    if (!made) return base::Fail(made.error());
    return *made;
  }
  return base::Fail("no authenticator defined");
}

}  // namespace morwick::auth
