// The JWT authenticator for a list of clients, each an issuer with its key source,
// audience and subject patterns; the policies of every client that accepts a token
// apply to it.
#pragma once

#include <memory>

#include "auth/jwt_authenticator.h"
#include "base/clock.h"
#include "config/config.h"
#include "runtime/http_client.h"

namespace morwick::auth {

class JWTStandardClaims final : public JWTAuthenticator {
 public:
  // `clock` times the key-set caches (the system clock when null; it must outlive
  // the authenticator).
  JWTStandardClaims(config::JWTStandardClaims config,
                    std::shared_ptr<runtime::HttpRoundTripper> client,
                    const base::Clock* clock = nullptr)
      : config_(std::move(config)), client_(std::move(client)), clock_(clock) {}

  // "not ready" before Start has built the validator; the last client's error when no
  // client accepts the token; TokenClaims's errors. The authorizer allows the
  // union of the `allowedPolicies` of every accepting client (an empty union: none).
  base::Result<Authenticated> Validate(const base::Context& ctx,
                                       const AuthenticationToken& token) const override;

 protected:
  // One validator per client, in order: with `jwksURI` a key set from it (https
  // only), issuer pattern `issuer`; else with `issuer` OIDC discovery of it (https
  // only) and the announced issuer and algorithms; else "jwtStandardClaims client %d
  // does not define JWKS or Issuer". Each checks the client's `audience` and
  // `subjects`. Key-set errors are returned unchanged.
  base::Status Build(const base::Context& ctx) override;

 private:
  const config::JWTStandardClaims config_;
  const std::shared_ptr<runtime::HttpRoundTripper> client_;
  const base::Clock* const clock_;
  // Written by Build before readiness is raised.
  std::shared_ptr<const ValidateAllMap<config::JWTClient>> clients_;
};

// Builds the standard-claims authenticator, adds it to `manager` as a runnable with
// the readiness check "authentication/jwtStandardClaims", and returns it. Key sets
// are fetched with `client`, or with a new client over the system trust store when
// null.
base::Result<std::shared_ptr<JWTStandardClaims>> NewStandardClaims(
    runtime::Interface& manager, const config::JWTStandardClaims& config,
    std::shared_ptr<runtime::HttpRoundTripper> client = nullptr);

}  // namespace morwick::auth
