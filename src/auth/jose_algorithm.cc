/*
 * Maps the ten JWS algorithm names to enum values and back, and ties each algorithm to the hash,
 * padding, key type and curve it needs. Names and enum values are linked by position alone: the
 * index of a name in kNames is its enum value. TraitsOf is the table that CheckKeyForAlgorithm
 * tests a key against, while SigningAlgorithmForKey goes the other way and picks an algorithm from
 * a key. The only state is a list of names, built at first use and constant from then on.
 */
#include "auth/jose_algorithm.h"

#include <array>

#include "base/format.h"

namespace morwick::auth {
namespace {

// The order must match the enumerators of Algorithm, since the lookups below convert between index
// and value with a bare cast: index 3 is both "ES256" and kES256.
constexpr std::array<std::string_view, 10> kNames = {"RS256", "RS384", "RS512", "ES256", "ES384",
                                                     "ES512", "PS256", "PS384", "PS512", "EdDSA"};

constexpr int kMinRSABits = 2048;

}  // namespace

std::string_view AlgorithmName(Algorithm alg) { return kNames[static_cast<size_t>(alg)]; }

std::optional<Algorithm> AlgorithmFromName(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Algorithm>(i);
  }
  return std::nullopt;
}

std::span<const std::string> AllAsymmetricAlgorithms() {
  // The static lifetime keeps the returned span valid after the call.
  static const std::array<std::string, 10> kAll = [] {
    std::array<std::string, 10> all;
    for (size_t i = 0; i < kNames.size(); ++i) all[i] = std::string(kNames[i]);
    return all;
  }();
  return kAll;
}

bool IsAsymmetricAlgorithm(std::string_view name) { return AlgorithmFromName(name).has_value(); }

AlgorithmTraits TraitsOf(Algorithm alg) {
  using keys::Curve;
  using keys::Hash;
  using keys::PublicKeyAlgorithm;
  switch (alg) {
    case Algorithm::kRS256:
      return {Hash::kSHA256, false, PublicKeyAlgorithm::kRSA, Curve::kNone};
    case Algorithm::kRS384:
      return {Hash::kSHA384, false, PublicKeyAlgorithm::kRSA, Curve::kNone};
    case Algorithm::kRS512:
      return {Hash::kSHA512, false, PublicKeyAlgorithm::kRSA, Curve::kNone};
    case Algorithm::kPS256:
      return {Hash::kSHA256, true, PublicKeyAlgorithm::kRSA, Curve::kNone};
    case Algorithm::kPS384:
      return {Hash::kSHA384, true, PublicKeyAlgorithm::kRSA, Curve::kNone};
    case Algorithm::kPS512:
      return {Hash::kSHA512, true, PublicKeyAlgorithm::kRSA, Curve::kNone};
    case Algorithm::kES256:
      return {Hash::kSHA256, false, PublicKeyAlgorithm::kECDSA, Curve::kP256};
    case Algorithm::kES384:
      return {Hash::kSHA384, false, PublicKeyAlgorithm::kECDSA, Curve::kP384};
    case Algorithm::kES512:
      return {Hash::kSHA512, false, PublicKeyAlgorithm::kECDSA, Curve::kP521};
    // EdDSA leaves the switch for the return below, whose kNone hash means that the message itself
    // is signed, not a digest of it.
    case Algorithm::kEdDSA:
      break;
  }
  return {Hash::kNone, false, PublicKeyAlgorithm::kEd25519, Curve::kNone};
}

base::Status CheckKeyForAlgorithm(const keys::PublicKey& key, Algorithm alg) {
  const AlgorithmTraits traits = TraitsOf(alg);
  // The null test comes first, so a key is asked for its type only when there is one.
  if (!key || key.Algorithm() != traits.key_algorithm) {
    return base::Fail("key of type %s cannot be used with %s", key ? key.TypeName() : "none",
                      AlgorithmName(alg));
  }
  if (traits.curve != keys::Curve::kNone && key.Curve() != traits.curve) {
    return base::Fail("%s needs curve %s, key is on %s", AlgorithmName(alg),
                      keys::CurveName(traits.curve), keys::CurveName(key.Curve()));
  }
  // Covers PS* as well as RS*, as both have the key type kRSA.
  if (traits.key_algorithm == keys::PublicKeyAlgorithm::kRSA && key.Bits() < kMinRSABits) {
    return base::Fail("RSA key of %d bits is too small for %s", key.Bits(), AlgorithmName(alg));
  }
  return base::Ok();
}

base::Result<Algorithm> SigningAlgorithmForKey(const keys::PublicKey& key) {
  if (key) {
    switch (key.Algorithm()) {
      case keys::PublicKeyAlgorithm::kRSA:
        switch (key.Bits()) {
          case 3072:
            return Algorithm::kRS384;
          case 4096:
            return Algorithm::kRS512;
          // Also reached by sizes below kMinRSABits: a 1024-bit key gets RS256 here, and it is
          // CheckKeyForAlgorithm that refuses it.
          default:
            return Algorithm::kRS256;
        }
      case keys::PublicKeyAlgorithm::kECDSA:
        switch (key.Curve()) {
          case keys::Curve::kP384:
            return Algorithm::kES384;
          case keys::Curve::kP521:
            return Algorithm::kES512;
          default:
            return Algorithm::kES256;
        }
      case keys::PublicKeyAlgorithm::kEd25519:
        return Algorithm::kEdDSA;
      default:
        break;
    }
  }
  return base::Fail("unsupported private key type");
}

}  // namespace morwick::auth
