// A fixed list of verification keys.
#pragma once

#include <vector>

#include "auth/jwt_validator.h"
#include "auth/verified_signatures.h"
#include "keys/public_key.h"

namespace morwick::auth {

// Tries its keys in order; key identifiers are not consulted. A key that is not
// RSA, ECDSA or Ed25519 stops the search with "invalid public key type provided: %s";
// when no key verifies: "no public keys able to verify jwt". A signature once
// verified is not verified again (VerifiedSignatures).
// Thread safety: safe for concurrent use.
class StaticKeySet final : public KeySet {
 public:
  explicit StaticKeySet(std::vector<keys::PublicKey> public_keys)
      : public_keys_(std::make_shared<const std::vector<keys::PublicKey>>(std::move(public_keys))) {
  }
  base::Result<std::string> VerifySignature(const base::Context& ctx,
                                            const JWS& jws) const override;

 private:
  const std::shared_ptr<const std::vector<keys::PublicKey>> public_keys_;
  mutable VerifiedSignatures verified_;
};

}  // namespace morwick::auth
