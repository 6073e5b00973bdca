// Public-key algorithm and size pairs that policies allow.
#pragma once

#include "keys/key_config.h"

namespace morwick::policy {

// (algorithm, size): RSA with its modulus bits, ECDSA with its curve's bits,
// Ed25519 with 0.
struct PKAlgorithm {
  keys::PublicKeyAlgorithm algorithm = keys::PublicKeyAlgorithm::kUnknown;
  int size = 0;

  keys::PublicKeyAlgorithm GetAlgorithm() const { return algorithm; }
  int GetSize() const { return size; }
  friend bool operator==(const PKAlgorithm&, const PKAlgorithm&) = default;
};

}  // namespace morwick::policy
