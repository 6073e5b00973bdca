/*
 * Authenticates tokens against a key set that a cloud publishes at a URL. CompleteKeySetOptions
 * supplies the URL and client before construction, Build turns them into the validator at start,
 * and VerifiedClaims uses that validator for each request. StringClaim reads text members from
 * claims.
 */
#include "auth/cloud_token.h"

#include "auth/decoded_jwt.h"
#include "auth/default_http_client.h"
#include "auth/jose_algorithm.h"
#include "auth/key_set_validator.h"
#include "auth/remote_key_set.h"
#include "base/format.h"

namespace morwick::auth {

base::Status CloudTokenAuthenticator::Build(const base::Context& ctx) {
  auto key_set = KeySetFromJWKS(ctx, options_.client, options_.jwks_url);
  if (!key_set) return base::Fail(key_set.error());
  auto validator = std::make_shared<KeySetValidator>();
  validator->key_set = std::move(*key_set);
  validator->algorithms.assign(AllAsymmetricAlgorithms().begin(), AllAsymmetricAlgorithms().end());
  validator->ignore_audience = true;
  validator->ignore_issuer = true;
  validator->ignore_subjects = true;
  // Assigned only once fully configured, so a failure to get the key set leaves validator_ as it
  // was.
  validator_ = std::move(validator);
  return base::Ok();
}

base::Result<std::map<std::string, nlohmann::json>> CloudTokenAuthenticator::VerifiedClaims(
    const base::Context& ctx, const AuthenticationToken& token) const {
  // validator_ is null until Build succeeds, so this check has to precede the dereference below.
  if (auto ready = Ready(); !ready) return base::Fail(ready.error());
  DecodedJWT decoded = DecodeJWT(token);
  if (auto valid = validator_->ValidateDecoded(ctx, decoded); !valid) {
    return base::Fail(valid.error());
  }
  // Moved only after validation, which still reads `decoded`; the claims returned come from the
  // same decoding that was checked.
  return TokenClaims(std::move(decoded));
}

base::Result<CloudKeySetOptions> CompleteKeySetOptions(CloudKeySetOptions options,
                                                       std::string_view default_url) {
  if (options.jwks_url.empty()) options.jwks_url = std::string(default_url);
  if (!options.client) {
    auto client = DefaultHttpClient();
    if (!client) return base::Fail(client.error());
    options.client = std::move(*client);
  }
  return options;
}

base::Result<std::string> StringClaim(const nlohmann::json& claims, std::string_view name) {
  if (!claims.is_object()) return std::string();
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Fail("failed to parse jwt payload: %w",
                      base::Errorf("claim %q is not a string", name));
  }
  return it->get<std::string>();
}

}  // namespace morwick::auth
