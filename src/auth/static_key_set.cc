/*
 * Checks a token against a fixed key list, consulting the remembered successes first and adding to
 * them after a new one.
 */
#include "auth/static_key_set.h"

#include "base/format.h"

namespace morwick::auth {

base::Result<std::string> StaticKeySet::VerifySignature(const base::Context&,
                                                        const JWS& jws) const {
  const VerifiedSignatures::Digest digest = VerifiedSignatures::Of(jws);
  if (verified_.Contains(digest, public_keys_.get())) return jws.payload;
  for (const keys::PublicKey& key : *public_keys_) {
    // A null key counts as kUnknown and is reported as "none". Types are checked as the loop
    // reaches them, so an unsupported key behind a matching one goes unnoticed.
    switch (key ? key.Algorithm() : keys::PublicKeyAlgorithm::kUnknown) {
      case keys::PublicKeyAlgorithm::kRSA:
      case keys::PublicKeyAlgorithm::kECDSA:
      case keys::PublicKeyAlgorithm::kEd25519:
        break;
      default:
        return base::Fail("invalid public key type provided: %s", key ? key.TypeName() : "none");
    }
    if (VerifyJWS(jws, key)) {
      verified_.Remember(digest, public_keys_);
      return jws.payload;
    }
  }
  return base::Fail("no public keys able to verify jwt");
}

}  // namespace morwick::auth
