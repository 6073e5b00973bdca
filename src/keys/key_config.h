// The seven key shapes that can be generated and signed with, their two written
// forms ("EC_P256" in files and requests, "P256" as the KeyConfig value), and what
// each means: key type, RSA size, curve and certificate signature algorithm.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morwick::keys {

// "RSA", "ECDSA", "ED25519" or "UNKNOWN".
enum class KeyType { kRSA, kECDSA, kED25519, kUnknown };
std::string_view KeyTypeName(KeyType type);

// The NIST curves used for ECDSA keys; kNone for other key shapes.
enum class Curve { kNone, kP256, kP384, kP521 };
// "P-256", "P-384", "P-521"; "" for kNone.
std::string_view CurveName(Curve curve);
// 256, 384, 521; 0 for kNone.
int CurveBits(Curve curve);
// The OpenSSL curve NID; NID_undef for kNone.
int CurveNid(Curve curve);
// The curve of an OpenSSL curve NID; kNone for unsupported curves.
Curve CurveFromNid(int nid);

// X.509 public-key algorithms, numbered as in certificates' common vocabulary
// (0 = unknown). Values without a name print as their number.
enum class PublicKeyAlgorithm : int { kUnknown = 0, kRSA = 1, kDSA = 2, kECDSA = 3, kEd25519 = 4 };
std::string PublicKeyAlgorithmName(PublicKeyAlgorithm algorithm);

// Hash functions used to make signed digests. kNone: the message is signed whole (Ed25519).
enum class Hash { kNone, kSHA1, kSHA224, kSHA256, kSHA384, kSHA512 };
// "SHA-256" and so on; "" for kNone.
std::string_view HashName(Hash hash);
size_t HashSize(Hash hash);

// Certificate signature algorithms that certificates are signed with.
enum class X509SignatureAlgorithm {
  kSHA256WithRSA,
  kSHA384WithRSA,
  kECDSAWithSHA256,
  kECDSAWithSHA384,
  kECDSAWithSHA512,
  kPureEd25519,
};
// "SHA256-RSA", "SHA384-RSA", "ECDSA-SHA256", "ECDSA-SHA384", "ECDSA-SHA512", "Ed25519".
std::string_view X509SignatureAlgorithmName(X509SignatureAlgorithm algorithm);
// The OpenSSL NID of the AlgorithmIdentifier (for example NID_sha256WithRSAEncryption).
int X509SignatureAlgorithmNid(X509SignatureAlgorithm algorithm);
// The hash whose digest the key signs; kNone for Ed25519.
Hash X509SignatureAlgorithmHash(X509SignatureAlgorithm algorithm);

// A key configuration: a string enumeration whose value is the internal name
// ("RSA2048", "P256", "ED25519", ...). Any other text is a configuration of type UNKNOWN.
class KeyConfig {
 public:
  static const KeyConfig kRSA2048;
  static const KeyConfig kRSA3072;
  static const KeyConfig kRSA4096;
  static const KeyConfig kP256;
  static const KeyConfig kP384;
  static const KeyConfig kP521;
  static const KeyConfig kED25519;

  KeyConfig() = default;
  explicit KeyConfig(std::string value) : value_(std::move(value)) {}

  keys::KeyType KeyType() const;
  // 0 unless an RSA configuration.
  uint16_t RSAKeySize() const;
  // kNone unless an ECDSA configuration.
  Curve ECCurve() const;
  // Errors: "key configuration %q not found" for UNKNOWN, else those of the free function.
  base::Result<X509SignatureAlgorithm> SignatureAlgorithm() const;
  // The written form ("EC_P256"); empty for UNKNOWN.
  std::string_view ExternalName() const;

  const std::string& String() const { return value_; }
  friend bool operator==(const KeyConfig&, const KeyConfig&) = default;

 private:
  std::string value_;
};

// Exact, case-sensitive lookup of a written form ("EC_P256"); internal names are refused.
// Error: "key configuration %q not found".
base::Result<KeyConfig> ParseKeyConfig(std::string_view raw);

// The configuration of a certificate public key of `algorithm` and `size` bits.
// Errors: "invalid RSA key size %d", "invalid EC key size %d",
// "unsupported private key algorithm %s".
base::Result<KeyConfig> KeyConfigFromX509(PublicKeyAlgorithm algorithm, int size);

// The certificate signature algorithm for a private-key algorithm name of the
// configuration model ("RSA", "ECDSA", "ED25519" or empty) and a size (RSA modulus
// bits or curve bits). Errors: "unsupported rsa keysize specified: %d",
// "unsupported ecdsa keysize specified: %d",
// "unsupported algorithm specified: %s. should be either '%s' or '%s'".
base::Result<X509SignatureAlgorithm> SignatureAlgorithm(std::string_view algorithm, int size);

}  // namespace morwick::keys
