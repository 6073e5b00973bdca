/*
 * Authenticates tokens against a list of configured clients. Build turns each client into a
 * KeySetValidator paired with a copy of its settings, and any client that cannot be built fails
 * the whole start. Validate runs the token past all of them, gets back the settings of those that
 * accepted it, and merges their policies into one Authorizer. The token's claims are passed along
 * in the result but do not choose the policies.
 */
#include "auth/jwt_standard_claims.h"

#include "auth/default_http_client.h"
#include "auth/jose_algorithm.h"
#include "auth/key_set_validator.h"
#include "auth/oidc_discovery.h"
#include "auth/remote_key_set.h"
#include "base/format.h"

namespace morwick::auth {

base::Status JWTStandardClaims::Build(const base::Context& ctx) {
  std::vector<ValidateMapItem<config::JWTClient>> items;
  for (size_t i = 0; i < config_.clients.size(); ++i) {
    const config::JWTClient& client = config_.clients[i];
    auto v = std::make_shared<KeySetValidator>();
    // jwks_uri wins when both are set, and the issuer is then only a pattern for "iss". If the
    // issuer is empty here, Build still succeeds, but this client's validator refuses each token
    // for lack of an issuer restriction.
    if (!client.jwks_uri.empty()) {
      auto key_set = KeySetFromJWKS(ctx, client_, client.jwks_uri, {.clock = clock_});
      if (!key_set) return base::Fail(key_set.error());
      v->key_set = std::move(*key_set);
      v->algorithms.assign(AllAsymmetricAlgorithms().begin(), AllAsymmetricAlgorithms().end());
      v->issuer = client.issuer;
    } else if (!client.issuer.empty()) {
      auto discovered = KeySetFromOIDCDiscovery(ctx, client_, client.issuer, {.clock = clock_});
      if (!discovered) return base::Fail(discovered.error());
      v->key_set = std::move(discovered->key_set);
      v->algorithms = std::move(discovered->algorithms);
      v->issuer = std::move(discovered->issuer);
    } else {
      return base::Fail("jwtStandardClaims client %d does not define JWKS or Issuer",
                        static_cast<int64_t>(i));
    }
    // Placed after the branches so that both kinds of key set are watched; the validator keeps its
    // own pointer to the same set.
    WatchKeySet(v->key_set);
    v->audience = client.audience;
    v->subjects = client.subjects;
    items.push_back({std::move(v), client});
  }
  clients_ = std::make_shared<const ValidateAllMap<config::JWTClient>>(std::move(items));
  return base::Ok();
}

base::Result<Authenticated> JWTStandardClaims::Validate(const base::Context& ctx,
                                                        const AuthenticationToken& token) const {
  if (auto ready = Ready(); !ready) return base::Fail(ready.error());
  DecodedJWT decoded = DecodeJWT(token);
  auto accepted = clients_->Validate(ctx, decoded);
  if (!accepted) return base::Fail(accepted.error());
  auto claims = TokenClaims(std::move(decoded));
  if (!claims) return base::Fail(claims.error());
  // Starts from an empty set and only grows: if two clients accept, one with policies p1 and p2,
  // the other with p2 and p3, the result is p1, p2 and p3. A client without allowed_policies adds
  // nothing.
  Set allowed = Set::Of({});
  for (const config::JWTClient& client : *accepted) {
    for (const std::string& policy : client.allowed_policies.value_or(std::vector<std::string>{})) {
      allowed.Add(policy);
    }
  }
  auto authorizer = std::make_shared<Authorizer>();
  // Applied even when `allowed` is empty; skipping it would hand out an Authorizer whose
  // allowed_policies had never been narrowed.
  authorizer->allowed_policies.Filter(allowed);
  return Authenticated{std::move(authorizer),
                       std::make_shared<const JWTParsedToken>(std::move(*claims))};
}

base::Result<std::shared_ptr<JWTStandardClaims>> NewStandardClaims(
    runtime::Interface& manager, const config::JWTStandardClaims& config,
    std::shared_ptr<runtime::HttpRoundTripper> client) {
  if (!client) {
    auto made = DefaultHttpClient();
    if (!made) return base::Fail(made.error());
    client = std::move(*made);
  }
  auto authenticator = std::make_shared<JWTStandardClaims>(config, std::move(client));
  if (auto ok =
          RegisterJWTAuthenticator(manager, authenticator, "authentication/jwtStandardClaims");
      !ok) {
    return base::Fail(ok.error());
  }
  return authenticator;
}

}  // namespace morwick::auth
