// The encodings between PKCS#11 tokens and X.509: DigestInfo prefixes for RSA
// PKCS#1 v1.5 signatures, DER ECDSA signatures, curve parameters and public keys
// read back from key objects.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "keys/key_config.h"
#include "keys/public_key.h"

namespace morwick::keys {

// The DER DigestInfo prefix that precedes a digest of `hash` in a PKCS#1 v1.5
// signature (15 bytes for SHA-1, 19 for the SHA-2 family); empty for kNone.
std::span<const uint8_t> DigestInfoPrefix(Hash hash);

// A token's ECDSA signature (r and s concatenated, big-endian) as a DER SEQUENCE of
// two INTEGERs. Error: "DSA signature length is invalid from token" for an empty or
// odd-length input.
base::Result<std::vector<uint8_t>> EncodeECDSASignature(std::span<const uint8_t> raw);

// The CKA_EC_PARAMS of a curve: the DER OBJECT IDENTIFIER naming it; empty for kNone.
std::span<const uint8_t> CurveParams(Curve curve);

// An RSA public key from CKA_PUBLIC_EXPONENT and CKA_MODULUS (big-endian unsigned).
// Errors: "missing RSA exponent value", "missing RSA modulus value".
base::Result<PublicKey> RSAPublicKeyFromToken(std::span<const uint8_t> exponent,
                                              std::span<const uint8_t> modulus);

// An ECDSA public key from CKA_EC_PARAMS and CKA_EC_POINT (a DER OCTET STRING holding
// the uncompressed point). Errors: "missing ECC exponent value", "unsupported
// elliptic curve", "unexpected data found when parsing elliptic curve point",
// "failed to parse elliptic curve point".
base::Result<PublicKey> ECPublicKeyFromToken(std::span<const uint8_t> params,
                                             std::span<const uint8_t> point);

}  // namespace morwick::keys
