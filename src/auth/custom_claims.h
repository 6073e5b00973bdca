// The custom claims through which a token says which policies it may use.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/authorizer.h"
#include "base/error.h"
#include "config/config.h"

namespace morwick::auth {

inline constexpr std::string_view kConfigurationClaim = "talvex-morwick.configuration";
inline constexpr std::string_view kAllowAllPoliciesClaim = "talvex-morwick.allowAllPolicies";
inline constexpr std::string_view kAllowedPoliciesClaim = "talvex-morwick.allowedPolicies";

// The authorizer that the custom claims of `claims` give, under the `authorization`
// section (absent: no configuration value is allowed). Claim names are replaced by
// the non-empty aliases of the section. JSON null counts as a missing claim.
// 1. The configuration claim must be a string ("error parsing config claim '%s' as
//    string %w" around "invalid value type for key '%s'"), non-empty ("missing
//    configuration claim value, add a claim value for %q"), and one of the
//    non-empty `configuration` and `configurationID` ("configuration value of %q is
//    not allowed, must be one of: %s", sorted, joined by ", ").
// 2. The allow-all claim is a boolean or a string that reads "true" once trimmed and
//    lower-cased; the allowed-policies claim a list of strings or one string of
//    comma-separated names (each trimmed, empty names kept). Other shapes: "%q claim
//    is malformed: %v".
// 3. Both allow-all and a non-empty list: "misconfigured JWT detected, must
//    configure claim value for either %q or %q, but not both".
// The authorizer allows every policy with allow-all, else exactly the listed ones.
base::Result<Authorizer> AuthorizerFromCustomClaims(
    const std::map<std::string, nlohmann::json>& claims,
    const std::optional<config::Authorization>& authorization);

}  // namespace morwick::auth
