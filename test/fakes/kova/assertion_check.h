// Checks a service-account assertion as the Kova token endpoint does.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/uuid.h"
#include "keys/public_key.h"

namespace morwick::fakes::kova {

// Clocks of the emulator and its clients may differ by this much.
inline constexpr base::Duration kAllowedClockSkew = std::chrono::minutes(5);

// Verifies the compact JWS `assertion` with the registered key, with an algorithm that
// matches the key, and its claims: "iss" and "sub" the client ID, "aud" the audience,
// "jti" present, "iat" not in the future and "exp" not past (both within the allowed
// skew), and a lifetime of at most 60 seconds.
base::Status VerifyAssertion(const std::string& assertion, const base::Uuid& client_id,
                             const keys::PublicKey& key, const std::string& audience,
                             base::TimePoint now);

}  // namespace morwick::fakes::kova
