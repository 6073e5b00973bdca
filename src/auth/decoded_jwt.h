// A bearer JWT decoded once per request, so that every validator that checks it and
// the authenticator that then reads its claims share one decoding of the text.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "auth/jws.h"
#include "base/error.h"

namespace morwick::auth {

// Each part keeps its own error, so that a validator reports the failures in the
// order of its checks. Nothing in it is trusted until a validator accepted it.
struct DecodedJWT {
  // ParseCompactJWSAnyAlgorithm of the token: validators check the algorithm.
  base::Result<JWS> jws;
  // The payload parsed by ParseStrictJSON, a JSON object ("payload is not a JSON
  // object"); the JWS error when the token did not parse.
  base::Result<nlohmann::json> claims;
};

// Thread safety: safe for concurrent use.
DecodedJWT DecodeJWT(std::string_view token);

}  // namespace morwick::auth
