// ECDSA signatures in the two encodings in use: the DER SEQUENCE of r and s that
// OpenSSL and PKCS#11 signers produce, and the fixed-length r||s of JWS.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace morwick::auth {

// r||s, each left-padded to `coordinate_size` bytes (32, 48 or 66).
// Errors: "invalid ECDSA signature encoding", "ECDSA signature value too large".
base::Result<std::vector<uint8_t>> EcdsaDerToRaw(std::span<const uint8_t> der,
                                                 size_t coordinate_size);

// REQUIRES: raw.size() is even. The DER SEQUENCE of the two halves of `raw`.
base::Result<std::vector<uint8_t>> EcdsaRawToDer(std::span<const uint8_t> raw);

}  // namespace morwick::auth
