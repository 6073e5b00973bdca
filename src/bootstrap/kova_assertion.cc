/*
 * Builds and signs the JWT that the service account presents to obtain an access token. Generate
 * reads the clock once, fills in the claims and hands their JSON text to the JWS signer; no state
 * is kept between calls.
 */
#include "bootstrap/kova_assertion.h"

#include <nlohmann/json.hpp>

#include "auth/jws.h"
#include "bootstrap/kova_client.h"
#include "transport/url.h"

namespace morwick::bootstrap::kova {

// If the default URL did not parse, the audience would be the token path alone.
std::string AssertionAudience() {
  base::Result<transport::URL> url = transport::ParseURL(kDefaultBaseURL);
  return (url ? url->host : std::string()) + std::string(kTokenPath);
}

base::Result<std::string> AssertionGenerator::Generate(const base::Clock& clock) const {
  // Fractions are cut off: a clock at 1000.9 seconds gives "iat" 1000 and "exp" 1060.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  const std::string subject = client_id.String();
  nlohmann::json claims = {
      {"sub", subject},
      {"iss", subject},
      {"iat", now},
      {"exp", now + std::chrono::duration_cast<std::chrono::seconds>(kAssertionLifetime).count()},
      {"aud", AssertionAudience()},
      {"jti", base::Uuid::NewV4().String()},
  };
  base::Result<std::string> token = auth::SignCompactJWS(
      *private_key, jwt_signing_alg, claims.dump(), {.key_id = "", .type = "JWT"});
  if (!token) return base::Fail("failed to sign the service-account assertion: %w", token.error());
  return token;
}

}  // namespace morwick::bootstrap::kova
