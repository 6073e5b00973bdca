// Bearer tokens as the JWT authenticators read them: validation with every check
// enabled, then the claims and the custom policy claims.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/custom_claims.h"
#include "auth/jose_algorithm.h"
#include "auth/jwt_authenticator.h"
#include "auth/key_set_validator.h"
#include "auth/static_key_set.h"
#include "keys/in_memory_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwick;
  static const auth::KeySetValidator kValidator = [] {
    auth::KeySetValidator v;
    v.key_set = std::make_shared<auth::StaticKeySet>(
        std::vector{(*keys::GenerateECKey(keys::Curve::kP256))->Public()});
    v.algorithms.assign(auth::AllAsymmetricAlgorithms().begin(),
                        auth::AllAsymmetricAlgorithms().end());
    v.audience = "aud";
    v.issuer = "^iss";
    v.subjects = {"sub", "^svc-"};
    return v;
  }();
  static const std::optional<config::Authorization> kAuthorization = [] {
    config::Authorization a;
    a.configuration = "prod";
    return a;
  }();
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  auth::DecodedJWT decoded = auth::DecodeJWT(token);
  (void)kValidator.ValidateDecoded(base::Context::Background(), decoded);
  // The claims are read only from validated tokens in production; reading them from
  // any input here reaches the claim decoding without a valid signature.
  if (auto claims = auth::TokenClaims(std::move(decoded))) {
    (void)auth::AuthorizerFromCustomClaims(*claims, kAuthorization);
  }
  return 0;
}
