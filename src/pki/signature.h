// Signing DER structures of the form SEQUENCE { tbs, AlgorithmIdentifier, BIT STRING }
// (certificates and certificate requests) through a keys::Signer, so that keys
// that never leave their device can sign.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "keys/key_config.h"
#include "keys/public_key.h"
#include "keys/signer.h"

namespace morwick::pki {

// The signature algorithm for an issuing public key: RSA by modulus length, ECDSA by
// curve, Ed25519. Errors: "error determining signature algorithm: %s",
// "unsupported CA key type: %T".
base::Result<keys::X509SignatureAlgorithm> SignatureAlgorithmForKey(const keys::PublicKey& key);

// The DER AlgorithmIdentifier of `algorithm` (NULL parameters for RSA, absent
// parameters for ECDSA and Ed25519).
std::span<const uint8_t> SignatureAlgorithmDer(keys::X509SignatureAlgorithm algorithm);

// Signs the DER `tbs` with `signer`: the digest of `algorithm`'s hash, or the whole
// message for Ed25519. Returns the DER of SEQUENCE { tbs, algorithm, signature }.
base::Result<std::vector<uint8_t>> SignStructure(std::span<const uint8_t> tbs,
                                                 keys::X509SignatureAlgorithm algorithm,
                                                 const keys::Signer& signer);

}  // namespace morwick::pki
