// The registered claims of a JWT payload (RFC 7519, section 4.1).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morwick::auth {

struct RegisteredClaims {
  std::optional<std::string> issuer;   // "iss"
  std::optional<std::string> subject;  // "sub"
  std::vector<std::string> audience;   // "aud": one string or a list of strings
  std::optional<double> expiry;        // "exp", seconds since the Unix epoch
  std::optional<double> not_before;    // "nbf"
  std::optional<double> issued_at;     // "iat"
  std::optional<std::string> id;       // "jti"
};

// Decodes the registered claims of `claims`, a payload parsed strictly (see
// DecodeJWT): "payload is not a JSON object" for another value. Other claims are
// ignored; a registered claim of the wrong JSON type is an error ("claim %q has the
// wrong type"); null counts as absent.
base::Result<RegisteredClaims> DecodeRegisteredClaims(const nlohmann::json& claims);

}  // namespace morwick::auth
