// A fixed list of verification keys.
#pragma once

#include <vector>

#include "auth/jwt_validator.h"
#include "keys/public_key.h"

namespace morwick::auth {

// Tries its keys in order; key identifiers are not consulted. A key that is not
// RSA, ECDSA or Ed25519 stops the search with "invalid public key type provided: %s";
// when no key verifies: "no public keys able to verify jwt".
// Thread safety: immutable; safe for concurrent use.
class StaticKeySet final : public KeySet {
 public:
  explicit StaticKeySet(std::vector<keys::PublicKey> public_keys)
      : public_keys_(std::move(public_keys)) {}
  base::Result<std::string> VerifySignature(const base::Context& ctx,
                                            const JWS& jws) const override;

 private:
  std::vector<keys::PublicKey> public_keys_;
};

}  // namespace morwick::auth
