/*
 * Decides whether one decoded token satisfies a KeySetValidator's settings. ValidateDecoded first
 * checks the settings themselves, then the cheap properties of the token, then the signature
 * through key_set, and last the time, audience and subject claims. The claims are read before the
 * signature is verified, so nothing is accepted on their strength until VerifySignature has
 * succeeded and its payload has been compared with the decoded one.
 */
#include "auth/key_set_validator.h"

#include <re2/re2.h>

#include <algorithm>

#include "auth/registered_claims.h"
#include "base/format.h"

namespace morwick::auth {
namespace {

base::Status CheckRestrictions(const KeySetValidator& v) {
  if (v.algorithms.empty()) return base::Fail("jwt Algorithms restriction must be set");
  if (!v.ignore_audience && v.audience.empty()) {
    return base::Fail("jwt Audience restriction must be set");
  }
  if (!v.ignore_issuer && v.issuer.empty()) return base::Fail("jwt Issuer restriction must be set");
  if (!v.ignore_subjects) {
    if (v.subjects.empty()) return base::Fail("jwt Subjects restriction must be set");
    for (size_t i = 0; i < v.subjects.size(); ++i) {
      // An empty pattern would equal the empty string that stands in for an absent "sub", and so
      // would admit tokens without a subject.
      if (v.subjects[i].empty()) {
        return base::Fail("jwt Subjects[%d] restriction must be non-empty",
                          static_cast<int64_t>(i));
      }
    }
  }
  return base::Ok();
}

std::unexpected<base::Error> ClaimFailure(std::string_view what, std::string_view claim) {
  return base::Fail("jwt validation failed, %s (%s)", what, claim);
}

base::Status CheckTimes(const RegisteredClaims& claims, base::TimePoint now_point) {
  const double now = std::chrono::duration<double>(now_point.time_since_epoch()).count();
  const double leeway = static_cast<double>(kTimeLeeway.count());
  // Absent claims are skipped, and the limits are inclusive. With now = 1000 and a leeway of 300,
  // an "nbf" of 1300 passes and 1301 fails; an "exp" of 700 passes and 699 fails.
  if (claims.not_before && now + leeway < *claims.not_before) {
    return ClaimFailure("token not valid yet", "nbf");
  }
  if (claims.expiry && now - leeway > *claims.expiry) {
    return ClaimFailure("token is expired", "exp");
  }
  if (claims.issued_at && now + leeway < *claims.issued_at) {
    return ClaimFailure("token issued in the future", "iat");
  }
  return base::Ok();
}

}  // namespace

bool MatchWithRegex(std::string_view pattern, std::string_view value) {
  // Without a leading "^" the text is literal, so a dot in an issuer URL matches only a dot. With
  // it, "^abc" also accepts "abcd", while "^abc$" does not.
  if (pattern.empty() || pattern.front() != '^') return pattern == value;
  // Compiled on every comparison: patterns come from configuration and are few.
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  return re.ok() && RE2::PartialMatch(value, re);
}

base::Status KeySetValidator::ValidateDecoded(const base::Context& ctx,
                                              const DecodedJWT& token) const {
  if (auto ok = CheckRestrictions(*this); !ok) return ok;
  if (!token.jws) return base::Fail("malformed jwt: %w", token.jws.error());
  const JWS& jws = *token.jws;
  if (auto ok = CheckJWSAlgorithm(jws, algorithms); !ok) {
    return base::Fail("malformed jwt: %w", ok.error());
  }
  if (jws.signature.empty()) return base::Fail("id token not signed");
  // `algorithms` is free text set by the caller, so a symmetric name listed there passes the check
  // above and is stopped here.
  if (!IsAsymmetricAlgorithm(jws.algorithm)) {
    return base::Fail("jwt algorithm %q is not a known asymmetric algorithm", jws.algorithm);
  }
  if (!token.claims) return base::Fail("failed to decode jwt payload: %w", token.claims.error());
  auto claims = DecodeRegisteredClaims(*token.claims);
  if (!claims) return base::Fail("failed to decode jwt payload: %w", claims.error());
  // Comes before the signature so that a token from another issuer is refused without asking the
  // key set. An absent "iss" is compared as an empty string.
  if (!ignore_issuer && !MatchWithRegex(issuer, claims->issuer.value_or(""))) {
    return ClaimFailure("invalid issuer claim", "iss");
  }
  auto payload = key_set->VerifySignature(ctx, jws);
  if (!payload) return base::Fail("failed to verify jwt signature: %w", payload.error());
  // Ties the claims decoded earlier to the bytes that the key actually verified.
  if (*payload != jws.payload) {
    return base::Fail("internal error, payload parsed did not match previous payload");
  }
  const base::Clock& now = clock != nullptr ? *clock : base::SystemClock();
  if (auto ok = CheckTimes(*claims, now.Now()); !ok) return ok;
  if (!ignore_audience && std::find(claims->audience.begin(), claims->audience.end(), audience) ==
                              claims->audience.end()) {
    return ClaimFailure("invalid audience claim", "aud");
  }
  if (!ignore_subjects) {
    const std::string subject = claims->subject.value_or("");
    if (std::none_of(subjects.begin(), subjects.end(),
                     [&](const std::string& p) { return MatchWithRegex(p, subject); })) {
      return ClaimFailure("invalid subject claim", "sub");
    }
  }
  return base::Ok();
}

}  // namespace morwick::auth
