// Bearer tokens as the JWT authenticators read them: the Authorization value, then
// validation with every check enabled, then the claims and the custom policy claims.
// A bearer value that parses is rebuilt to the same token; claims that decode equal
// a plain JSON parse of the payload and stay within the nesting limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/bearer.h"
#include "auth/custom_claims.h"
#include "auth/decoded_jwt.h"
#include "auth/jose_algorithm.h"
#include "auth/jwt_authenticator.h"
#include "auth/key_set_validator.h"
#include "auth/static_key_set.h"
#include "base/strict_json.h"
#include "fuzz/check.h"
#include "keys/in_memory_key.h"

namespace {

int Depth(const nlohmann::json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const nlohmann::json& item : value) deepest = std::max(deepest, Depth(item));
    ++deepest;
  }
  return deepest;
}

}  // namespace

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
  const std::string_view token = fuzz::AsText(data, size);

  if (auto bearer = auth::ParseJWT(token)) {
    MORWICK_FUZZ_CHECK(auth::ParseJWT("Bearer " + *bearer) == *bearer);
  }

  auth::DecodedJWT decoded = auth::DecodeJWT(token);
  if (decoded.claims) {
    MORWICK_FUZZ_CHECK(decoded.claims->is_object());
    MORWICK_FUZZ_CHECK(Depth(*decoded.claims) <= base::kMaxJSONDepth);
    MORWICK_FUZZ_CHECK(*decoded.claims == nlohmann::json::parse(decoded.jws->payload));
  }
  (void)kValidator.ValidateDecoded(base::Context::Background(), decoded);
  // The claims are read only from validated tokens in production; reading them from
  // any input here reaches the claim decoding without a valid signature.
  const size_t members = decoded.claims ? decoded.claims->size() : 0;
  if (auto claims = auth::TokenClaims(std::move(decoded))) {
    MORWICK_FUZZ_CHECK(claims->size() == members);
    (void)auth::AuthorizerFromCustomClaims(*claims, kAuthorization);
  }
  return 0;
}
