// The service-account assertion of the Kova client: a short-lived JWT signed with the
// service account's private key.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "auth/jose_algorithm.h"
#include "base/uuid.h"
#include "keys/signer.h"

namespace morwick::bootstrap::kova {

// An assertion lives this long.
inline constexpr base::Duration kAssertionLifetime = std::chrono::seconds(60);

// The audience of every assertion: the host of the default base URL followed by the
// token path, without a scheme.
std::string AssertionAudience();

// Thread safety: immutable; safe for concurrent use.
struct AssertionGenerator {
  std::shared_ptr<keys::Signer> private_key;
  base::Uuid client_id;
  auth::Algorithm jwt_signing_alg;  // auth::SigningAlgorithmForKey of the key

  // A compact JWS with header {"alg", "typ": "JWT"} and the claims "sub" and "iss" (the
  // client ID), "iat" (now, whole seconds), "exp" (iat + 60), "aud" (AssertionAudience)
  // and "jti" (a new random UUID).
  base::Result<std::string> Generate(const base::Clock& clock) const;
};

}  // namespace morwick::bootstrap::kova
