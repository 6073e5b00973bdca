// Encoding a public key as an X.509 SubjectPublicKeyInfo.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "keys/public_key.h"

namespace morwick::pki {

// The DER of a SubjectPublicKeyInfo and where its subjectPublicKey bits lie in it.
struct EncodedPublicKey {
  std::vector<uint8_t> der;
  size_t bits_offset = 0;  // the key bits are der[bits_offset, der.size())

  std::span<const uint8_t> Bits() const {
    return std::span<const uint8_t>(der).subspan(bits_offset);
  }
};

// The SubjectPublicKeyInfo of `key`. RSA, ECDSA (named curve, uncompressed point)
// and Ed25519 keys are written from their raw values, which avoids OpenSSL's much
// slower generic key encoder; other kinds go through that encoder.
// Errors: "x509: missing public key", "x509: unsupported public key: %s".
base::Result<EncodedPublicKey> EncodePublicKey(const keys::PublicKey& key);

}  // namespace morwick::pki
