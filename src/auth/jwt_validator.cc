/*
 * Tries validators in turn, stopping at the first that accepts.
 */
#include "auth/jwt_validator.h"

namespace morwick::auth {

base::Status ValidateAny::ValidateDecoded(const base::Context& ctx, const DecodedJWT& token) const {
  // Needed because `last` starts out as success: with no validators the loop would not run and the
  // token would be accepted.
  if (validators_.empty()) return std::unexpected(base::Error(std::string(kNoValidatorText)));
  base::Status last;
  for (const auto& validator : validators_) {
    last = validator->ValidateDecoded(ctx, token);
    if (last) return last;
  }
  return last;
}

}  // namespace morwick::auth
