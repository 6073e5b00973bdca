// The service-account assertion of the Kova client: a short-lived JWT signed with the
// service account's private key.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/uuid.h"
#include "keys/signer.h"

namespace morwick::bootstrap::kova {

// An assertion lives this long.
inline constexpr base::Duration kAssertionLifetime = std::chrono::seconds(60);

// The JWS algorithm for a service-account key: RS256/RS384/RS512 for 2048/3072/4096-bit
// RSA (RS256 for other sizes), ES256/ES384/ES512 for P-256/P-384/P-521 (ES256 for other
// curves), EdDSA for Ed25519; any other key fails with "unsupported private key type".
base::Result<std::string> SigningAlgorithmFor(const keys::Signer& key);

// The audience of every assertion: the host of the default base URL followed by the
// token path, without a scheme.
std::string AssertionAudience();

// Thread safety: immutable; safe for concurrent use.
struct AssertionGenerator {
  std::shared_ptr<keys::Signer> private_key;
  base::Uuid client_id;
  std::string jwt_signing_alg;

  // A compact JWS with header {"alg", "typ": "JWT"} and the claims "sub" and "iss" (the
  // client ID), "iat" (now, whole seconds), "exp" (iat + 60), "aud" (AssertionAudience)
  // and "jti" (a new random UUID).
  base::Result<std::string> Generate(const base::Clock& clock) const;
};

}  // namespace morwick::bootstrap::kova
