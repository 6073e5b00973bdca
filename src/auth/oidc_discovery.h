// OpenID Connect discovery: the key set and algorithms an identity provider announces.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/remote_key_set.h"

namespace morwick::auth {

struct DiscoveredKeySet {
  std::shared_ptr<KeySet> key_set;
  // The provider's "issuer", equal to the configured base URL.
  std::string issuer;
  // "id_token_signing_alg_values_supported" in the announced order, or all ten
  // asymmetric algorithms when the list is missing or empty.
  std::vector<std::string> algorithms;
};

// Validates `base_url` (ValidateURL), GETs it with one trailing "/" removed and
// "/.well-known/openid-configuration" appended, requires the announced "issuer" to
// equal `base_url` exactly (trailing "/" included), and builds a key set with
// KeySetFromJWKS for "jwks_uri" with the same options.
// Errors: the transport's; "failed reading response body: %w"; "HTTP %s: %s"
// (status line, body); "failed JSON parsing response body: %w, body: %q";
// "discovery base does not match issuer returned by OIDC discovery: discovery
// base=%q, issuer=%q"; those of KeySetFromJWKS.
base::Result<DiscoveredKeySet> KeySetFromOIDCDiscovery(
    const base::Context& ctx, std::shared_ptr<runtime::HttpRoundTripper> client,
    const std::string& base_url, const KeySetOptions& options = {});

}  // namespace morwick::auth
