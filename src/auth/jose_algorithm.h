// The JWS signature algorithms that tokens are signed and verified with.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "keys/key_config.h"
#include "keys/public_key.h"

namespace morwick::auth {

// The asymmetric JWS algorithms. Symmetric ones (HS256, ...) and "none" are not
// representable: no token signed with them is ever accepted.
enum class Algorithm {
  kRS256,
  kRS384,
  kRS512,
  kES256,
  kES384,
  kES512,
  kPS256,
  kPS384,
  kPS512,
  kEdDSA
};

// "RS256", ..., "EdDSA".
std::string_view AlgorithmName(Algorithm alg);

// The algorithm named exactly `name` (case-sensitive); nullopt for any other text.
std::optional<Algorithm> AlgorithmFromName(std::string_view name);

// The ten names in the order RS256, RS384, RS512, ES256, ES384, ES512, PS256,
// PS384, PS512, EdDSA.
std::span<const std::string> AllAsymmetricAlgorithms();

// True for the ten names of AllAsymmetricAlgorithms.
bool IsAsymmetricAlgorithm(std::string_view name);

// What an algorithm needs: the hash of the signing input (kNone for EdDSA),
// whether RSA signatures use PSS, and the key kind and curve it works with.
struct AlgorithmTraits {
  keys::Hash hash;
  bool pss;
  keys::PublicKeyAlgorithm key_algorithm;
  keys::Curve curve;  // ES*: the one curve allowed; kNone otherwise
};
AlgorithmTraits TraitsOf(Algorithm alg);

// Succeeds when `key` can sign or verify with `alg`: RS*/PS* need an RSA key of at
// least 2048 bits, ES256/ES384/ES512 an ECDSA key on P-256/P-384/P-521 exactly,
// EdDSA an Ed25519 key. Errors: "key of type %s cannot be used with %s",
// "%s needs curve %s, key is on %s", "RSA key of %d bits is too small for %s".
base::Status CheckKeyForAlgorithm(const keys::PublicKey& key, Algorithm alg);

// The algorithm a service-account key signs with: RSA by modulus size (2048 RS256,
// 3072 RS384, 4096 RS512, other sizes RS256), ECDSA by curve (P-256 ES256, P-384
// ES384, P-521 ES512), Ed25519 EdDSA. Error: "unsupported private key type".
base::Result<Algorithm> SigningAlgorithmForKey(const keys::PublicKey& key);

}  // namespace morwick::auth
