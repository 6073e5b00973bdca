/*
 * Authenticates tokens whose own claims carry their policies. Build picks one trust source and
 * leaves a single validator_ behind, whichever source it was. Validate then decodes the token
 * once, has validator_ check it, takes the claims out and turns them, together with
 * authorization_, into an Authorizer. NewCustomClaims constructs and registers the object but does
 * not build it, so Validate reports "not ready" until Start has run.
 */
#include "auth/jwt_custom_claims.h"

#include "auth/custom_claims.h"
#include "auth/default_http_client.h"
#include "auth/jose_algorithm.h"
#include "auth/key_set_validator.h"
#include "auth/oidc_discovery.h"
#include "auth/remote_key_set.h"
#include "auth/static_key_set.h"
#include "base/format.h"
#include "pki/files.h"

namespace morwick::auth {
namespace {

std::vector<std::string> AllAlgorithms() {
  return {AllAsymmetricAlgorithms().begin(), AllAsymmetricAlgorithms().end()};
}

// A validator over `key_set` with all asymmetric algorithms and no claim checks.
std::shared_ptr<const Validator> SignatureOnly(std::shared_ptr<const KeySet> key_set) {
  auto v = std::make_shared<KeySetValidator>();
  v->key_set = std::move(key_set);
  v->algorithms = AllAlgorithms();
  // Without these flags KeySetValidator would refuse each token, because the audience, issuer and
  // subjects left empty here count as missing restrictions.
  v->ignore_audience = v->ignore_issuer = v->ignore_subjects = true;
  return v;
}

}  // namespace

base::Status JWTCustomClaims::Build(const base::Context& ctx) {
  // clock_ goes into the key-set options only; the validators built below leave their own clock
  // null and so check time claims against the system clock.
  const KeySetOptions insecure_allowed{.allow_insecure = true, .clock = clock_};
  if (config_.static_) {
    auto key = pki::ParsePublicKeyFile(config_.static_->public_key_file.path);
    if (!key) return base::Fail(key.error());
    // The key is read once, during Build, and is not watched, so for this source Readiness has
    // nothing to report beyond Ready.
    validator_ = SignatureOnly(std::make_shared<StaticKeySet>(std::vector{std::move(*key)}));
    return base::Ok();
  }
  if (config_.jwks) {
    std::vector<std::shared_ptr<const Validator>> validators;
    for (const std::string& url : config_.jwks->urls) {
      auto key_set = KeySetFromJWKS(ctx, client_, url, insecure_allowed);
      if (!key_set) return base::Fail(key_set.error());
      // Has to precede the move on the next line; afterwards the pointer is null and Readiness
      // would dereference it.
      WatchKeySet(*key_set);
      validators.push_back(SignatureOnly(std::move(*key_set)));
    }
    // One URL that fails to load fails the whole Build. An empty URL list does not: Build succeeds
    // and each token is then refused with kNoValidatorText.
    validator_ = std::make_shared<ValidateAny>(std::move(validators));
    return base::Ok();
  }
  if (config_.oidc) {
    auto discovered =
        KeySetFromOIDCDiscovery(ctx, client_, config_.oidc->base_url, insecure_allowed);
    if (!discovered) return base::Fail(discovered.error());
    WatchKeySet(discovered->key_set);
    auto v = std::make_shared<KeySetValidator>();
    v->key_set = std::move(discovered->key_set);
    v->algorithms = std::move(discovered->algorithms);
    v->audience = config_.oidc->audience;
    // Equal to discovered->issuer, since discovery fails when the announced issuer differs from
    // the base URL.
    v->issuer = config_.oidc->base_url;
    v->ignore_subjects = true;
    validator_ = std::move(v);
    return base::Ok();
  }
  return base::Fail("jwtCustomClaims does not define Static, JWKS or OIDC");
}

base::Result<Authenticated> JWTCustomClaims::Validate(const base::Context& ctx,
                                                      const AuthenticationToken& token) const {
  if (auto ready = Ready(); !ready) return base::Fail(ready.error());
  DecodedJWT decoded = DecodeJWT(token);
  // Must run before TokenClaims, which verifies no signature and moves the claims out of
  // `decoded`.
  if (auto ok = validator_->ValidateDecoded(ctx, decoded); !ok) return base::Fail(ok.error());
  auto claims = TokenClaims(std::move(decoded));
  if (!claims) return base::Fail(claims.error());
  auto authorizer = AuthorizerFromCustomClaims(*claims, authorization_);
  if (!authorizer) return base::Fail(authorizer.error());
  return Authenticated{std::make_shared<const Authorizer>(std::move(*authorizer)),
                       std::make_shared<const JWTParsedToken>(std::move(*claims))};
}

base::Result<std::shared_ptr<JWTCustomClaims>> NewCustomClaims(
    runtime::Interface& manager, const config::JWTCustomClaims& config,
    const std::optional<config::Authorization>& authorization,
    std::shared_ptr<runtime::HttpRoundTripper> client) {
  if (!client) {
    auto made = DefaultHttpClient();
    if (!made) return base::Fail(made.error());
    client = std::move(*made);
  }
  auto authenticator = std::make_shared<JWTCustomClaims>(config, authorization, std::move(client));
  if (auto ok = RegisterJWTAuthenticator(manager, authenticator, "authentication/jwtCustomClaims");
      !ok) {
    return base::Fail(ok.error());
  }
  return authenticator;
}

}  // namespace morwick::auth
