// The JWT authenticator whose tokens name their own policies in custom claims,
// trusting one source of keys: a static public key, JWK Sets or an OIDC provider.
#pragma once

#include <memory>
#include <optional>

#include "auth/jwt_authenticator.h"
#include "base/clock.h"
#include "config/config.h"
#include "runtime/http_client.h"

namespace morwick::auth {

class JWTCustomClaims final : public JWTAuthenticator {
 public:
  // `client` fetches remote key sets and discovery documents; `clock` times their
  // caches (the system clock when null; it must outlive the authenticator).
  JWTCustomClaims(config::JWTCustomClaims config,
                  std::optional<config::Authorization> authorization,
                  std::shared_ptr<runtime::HttpRoundTripper> client,
                  const base::Clock* clock = nullptr)
      : config_(std::move(config)),
        authorization_(std::move(authorization)),
        client_(std::move(client)),
        clock_(clock) {}

  // "not ready" before Start has built the validator; the validator's error; then
  // TokenClaims's and AuthorizerFromCustomClaims's errors.
  base::Result<Authenticated> Validate(const base::Context& ctx,
                                       const AuthenticationToken& token) const override;

 protected:
  // By the first trust source configured: `static` (the PEM public key file; all
  // asymmetric algorithms; issuer, audience and subject not checked), `jwks` (one
  // key set per URL, "http" allowed, tried in URL order), `oidc` (discovery of
  // `baseUrl`, "http" allowed; the discovered algorithms, issuer `baseUrl`,
  // audience `audience`). None: "jwtCustomClaims does not define Static, JWKS or OIDC".
  base::Status Build(const base::Context& ctx) override;

 private:
  const config::JWTCustomClaims config_;
  const std::optional<config::Authorization> authorization_;
  const std::shared_ptr<runtime::HttpRoundTripper> client_;
  const base::Clock* const clock_;
  // Written by Build before readiness is raised.
  std::shared_ptr<const Validator> validator_;
};

// Builds the custom-claims authenticator, adds it to `manager` as a runnable with
// the readiness check "authentication/jwtCustomClaims", and returns it. Key sets are
// fetched with `client`, or with a new client over the system trust store when null.
base::Result<std::shared_ptr<JWTCustomClaims>> NewCustomClaims(
    runtime::Interface& manager, const config::JWTCustomClaims& config,
    const std::optional<config::Authorization>& authorization,
    std::shared_ptr<runtime::HttpRoundTripper> client = nullptr);

}  // namespace morwick::auth
