// Verification keys from a remote JWK Set, cached and refreshed on demand.
#pragma once

#include <memory>
#include <string>

#include "auth/jwt_validator.h"
#include "base/clock.h"
#include "runtime/http_client.h"

namespace morwick::auth {

struct KeySetOptions {
  // Accept "http" URLs besides "https".
  bool allow_insecure = false;
  // The clock of the cache; the system clock when null. Must outlive the key set.
  const base::Clock* clock = nullptr;
};

// Cached keys are used alone for kKeySetRefreshInterval after a fetch; afterwards a
// token that no cached key verifies triggers a fetch; from kKeySetMaxAge on the
// cached keys are no longer used at all.
inline constexpr std::chrono::minutes kKeySetRefreshInterval{5};
inline constexpr std::chrono::hours kKeySetMaxAge{12};

// The longest fetch error text that LastFetch repeats (an error may quote a whole
// response body; the log has it in full).
inline constexpr size_t kMaxFetchErrorText = 256;

// A key set over the JWK Set at `jwks_url`, validated by ValidateURL and fetched
// once at once with `ctx`. Fetch errors: "jwks: get keys failed %w" (transport),
// "jwks: get keys failed: %s %s" (status line and body of a non-200 answer),
// "jwks: failed to decode keys: %v %s" (DecodeJSONResponse's error and the body).
//
// VerifySignature tries the cached keys whose "kid" equals the token's (all keys
// when the token has none); when none verifies and the cache is older than the
// refresh interval it fetches ("fetching keys %w") and tries the fetched keys;
// otherwise "failed to verify id token signature". A signature once verified is not
// verified again while the keys that verified it are the cached ones
// (VerifiedSignatures). At most one fetch runs at a
// time and every caller waiting for keys shares it; a caller whose context ends
// stops waiting at once while the fetch goes on and still fills the cache. A failed
// fetch leaves the cached keys in place, is logged ("failed to fetch JWK Set") and
// is reported by LastFetch until a fetch succeeds: "last fetch of JWK Set %s
// failed: %s" (the redacted URL, the error text cut to kMaxFetchErrorText bytes).
// Thread safety: safe for concurrent use. Destroying the key set cancels a fetch in
// progress and waits for it.
base::Result<std::shared_ptr<KeySet>> KeySetFromJWKS(
    const base::Context& ctx, std::shared_ptr<runtime::HttpRoundTripper> client,
    const std::string& jwks_url, const KeySetOptions& options = {});

}  // namespace morwick::auth
