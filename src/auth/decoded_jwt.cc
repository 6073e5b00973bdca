/*
 * Parses a token as a compact JWS, then its payload as a claims object; when the first step fails,
 * both members carry that error.
 */
#include "auth/decoded_jwt.h"

#include "base/format.h"
#include "base/strict_json.h"

namespace morwick::auth {

DecodedJWT DecodeJWT(std::string_view token) {
  DecodedJWT decoded{ParseCompactJWSAnyAlgorithm(token), nlohmann::json()};
  if (!decoded.jws) {
    decoded.claims = std::unexpected(decoded.jws.error());
    return decoded;
  }
  decoded.claims = base::ParseStrictJSON(decoded.jws->payload);
  if (decoded.claims && !decoded.claims->is_object()) {
    decoded.claims = base::Fail("payload is not a JSON object");
  }
  return decoded;
}

}  // namespace morwick::auth
