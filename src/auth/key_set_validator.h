// The configurable JWT check: algorithm, signature, time claims, issuer, audience
// and subject.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt_validator.h"
#include "base/clock.h"

namespace morwick::auth {

// How far the time claims may be off: "exp" may have passed, "nbf" and "iat" may
// lie ahead by this much.
inline constexpr std::chrono::seconds kTimeLeeway{300};

// Compares an issuer or subject `value` with `pattern`: a pattern that is empty or
// does not begin with "^" must equal the value; one that begins with "^" is an RE2
// expression searched in the value (anchored at the end only by its own "$"). A
// pattern that does not compile matches nothing.
bool MatchWithRegex(std::string_view pattern, std::string_view value);

// Validate checks, in order (the first failure is returned): the restrictions below
// are set ("jwt Algorithms restriction must be set", "jwt Audience restriction must
// be set", "jwt Issuer restriction must be set", "jwt Subjects restriction must be
// set", "jwt Subjects[%d] restriction must be non-empty"); the token parses with a
// header algorithm from `algorithms` ("malformed jwt: %w"); it has a signature ("id
// token not signed"); the algorithm is asymmetric ("jwt algorithm %q is not a known
// asymmetric algorithm"); the registered claims decode ("failed to decode jwt
// payload: %w"); the issuer matches; the key set verifies the signature ("failed to
// verify jwt signature: %w"); the verified payload is the decoded one; the time
// claims hold with kTimeLeeway; the audience and the subject match. Claim failures
// name the claim: "jwt validation failed, invalid issuer claim (iss)" and likewise
// for "aud" and "sub"; "jwt validation failed, token not valid yet (nbf)", "...,
// token is expired (exp)", "..., token issued in the future (iat)".
// Thread safety: immutable after construction; safe for concurrent use.
struct KeySetValidator final : Validator {
  std::shared_ptr<const KeySet> key_set;
  // Header algorithms accepted; must not be empty.
  std::vector<std::string> algorithms;
  bool ignore_audience = false;
  // Required member of "aud" (exact comparison).
  std::string audience;
  bool ignore_issuer = false;
  // Pattern for "iss" (MatchWithRegex).
  std::string issuer;
  bool ignore_subjects = false;
  // Patterns for "sub"; one must match.
  std::vector<std::string> subjects;
  // The clock of the time checks; the system clock when null.
  const base::Clock* clock = nullptr;

  base::Status ValidateDecoded(const base::Context& ctx, const DecodedJWT& token) const override;
};

}  // namespace morwick::auth
