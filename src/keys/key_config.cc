/*
 * Holds the table of supported key shapes and the mappings between their names, sizes, curves,
 * OpenSSL NIDs and signature algorithms. A KeyConfig stores just its internal name, and its
 * accessors look the row up again on each call, so text outside the table yields kUnknown, 0 or
 * kNone rather than an error. Errors arise where a caller parses a name, converts a certificate
 * key or asks for a signature algorithm. The member SignatureAlgorithm reduces its row to a name
 * and a size and leaves the choice to the free function.
 */
#include "keys/key_config.h"

#include <openssl/obj_mac.h>

#include <array>

#include "base/format.h"

namespace morwick::keys {
namespace {

// One key shape. rsa_bits is 0 and curve is kNone where they do not apply, and the KeyConfig
// accessors hand these values out as they are.
struct Row {
  std::string_view external;
  std::string_view internal;
  KeyType type;
  uint16_t rsa_bits;
  Curve curve;
};

// A KeyConfig holds the internal name; ParseKeyConfig accepts the external one. Names must stay
// unique within each column, since both lookups stop at the first match.
constexpr std::array<Row, 7> kTable = {{
    {"RSA_2048", "RSA2048", KeyType::kRSA, 2048, Curve::kNone},
    {"RSA_3072", "RSA3072", KeyType::kRSA, 3072, Curve::kNone},
    {"RSA_4096", "RSA4096", KeyType::kRSA, 4096, Curve::kNone},
    {"EC_P256", "P256", KeyType::kECDSA, 0, Curve::kP256},
    {"EC_P384", "P384", KeyType::kECDSA, 0, Curve::kP384},
    {"EC_P521", "P521", KeyType::kECDSA, 0, Curve::kP521},
    {"EC_ED25519", "ED25519", KeyType::kED25519, 0, Curve::kNone},
}};

// The result points into the static table, so it stays valid; null means the name is unknown.
const Row* FindInternal(std::string_view internal) {
  for (const Row& row : kTable) {
    if (row.internal == internal) return &row;
  }
  return nullptr;
}

}  // namespace

// Each text must equal an internal name in kTable. A misspelled one would still compile, but its
// type would be kUnknown.
const KeyConfig KeyConfig::kRSA2048("RSA2048");
const KeyConfig KeyConfig::kRSA3072("RSA3072");
const KeyConfig KeyConfig::kRSA4096("RSA4096");
const KeyConfig KeyConfig::kP256("P256");
const KeyConfig KeyConfig::kP384("P384");
const KeyConfig KeyConfig::kP521("P521");
const KeyConfig KeyConfig::kED25519("ED25519");

std::string_view KeyTypeName(KeyType type) {
  switch (type) {
    case KeyType::kRSA:
      return "RSA";
    case KeyType::kECDSA:
      return "ECDSA";
    case KeyType::kED25519:
      return "ED25519";
    case KeyType::kUnknown:
      break;
  }
  return "UNKNOWN";
}

// GenerateECKey passes these names to OpenSSL as group names, so they must stay in a spelling
// OpenSSL knows.
std::string_view CurveName(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return "P-256";
    case Curve::kP384:
      return "P-384";
    case Curve::kP521:
      return "P-521";
    case Curve::kNone:
      break;
  }
  return "";
}

// P-521 really has 521 bits, not 512. The free SignatureAlgorithm compares these numbers exactly.
int CurveBits(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return 256;
    case Curve::kP384:
      return 384;
    case Curve::kP521:
      return 521;
    case Curve::kNone:
      break;
  }
  return 0;
}

int CurveNid(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      // OpenSSL lists P-256 under its X9.62 name, prime256v1.
      return NID_X9_62_prime256v1;
    case Curve::kP384:
      return NID_secp384r1;
    case Curve::kP521:
      return NID_secp521r1;
    case Curve::kNone:
      break;
  }
  return NID_undef;
}

Curve CurveFromNid(int nid) {
  switch (nid) {
    case NID_X9_62_prime256v1:
      return Curve::kP256;
    case NID_secp384r1:
      return Curve::kP384;
    case NID_secp521r1:
      return Curve::kP521;
    default:
      return Curve::kNone;
  }
}

// Returns a string, not a view, because a value without a name is formatted on the spot: 7 gives
// "7", and kUnknown gives "0".
std::string PublicKeyAlgorithmName(PublicKeyAlgorithm algorithm) {
  switch (algorithm) {
    case PublicKeyAlgorithm::kRSA:
      return "RSA";
    case PublicKeyAlgorithm::kDSA:
      return "DSA";
    case PublicKeyAlgorithm::kECDSA:
      return "ECDSA";
    case PublicKeyAlgorithm::kEd25519:
      return "Ed25519";
    case PublicKeyAlgorithm::kUnknown:
      break;
  }
  return std::to_string(static_cast<int>(algorithm));
}

std::string_view HashName(Hash hash) {
  switch (hash) {
    case Hash::kSHA1:
      return "SHA-1";
    case Hash::kSHA224:
      return "SHA-224";
    case Hash::kSHA256:
      return "SHA-256";
    case Hash::kSHA384:
      return "SHA-384";
    case Hash::kSHA512:
      return "SHA-512";
    case Hash::kNone:
      break;
  }
  return "";
}

// Counted in bytes, not bits, so SHA-384 gives 48. SignDigest checks digest lengths against this.
size_t HashSize(Hash hash) {
  switch (hash) {
    case Hash::kSHA1:
      return 20;
    case Hash::kSHA224:
      return 28;
    case Hash::kSHA256:
      return 32;
    case Hash::kSHA384:
      return 48;
    case Hash::kSHA512:
      return 64;
    case Hash::kNone:
      break;
  }
  return 0;
}

std::string_view X509SignatureAlgorithmName(X509SignatureAlgorithm algorithm) {
  switch (algorithm) {
    case X509SignatureAlgorithm::kSHA256WithRSA:
      return "SHA256-RSA";
    case X509SignatureAlgorithm::kSHA384WithRSA:
      return "SHA384-RSA";
    case X509SignatureAlgorithm::kECDSAWithSHA256:
      return "ECDSA-SHA256";
    case X509SignatureAlgorithm::kECDSAWithSHA384:
      return "ECDSA-SHA384";
    case X509SignatureAlgorithm::kECDSAWithSHA512:
      return "ECDSA-SHA512";
    case X509SignatureAlgorithm::kPureEd25519:
      return "Ed25519";
  }
  return "";
}

int X509SignatureAlgorithmNid(X509SignatureAlgorithm algorithm) {
  switch (algorithm) {
    case X509SignatureAlgorithm::kSHA256WithRSA:
      return NID_sha256WithRSAEncryption;
    case X509SignatureAlgorithm::kSHA384WithRSA:
      return NID_sha384WithRSAEncryption;
    case X509SignatureAlgorithm::kECDSAWithSHA256:
      return NID_ecdsa_with_SHA256;
    case X509SignatureAlgorithm::kECDSAWithSHA384:
      return NID_ecdsa_with_SHA384;
    case X509SignatureAlgorithm::kECDSAWithSHA512:
      return NID_ecdsa_with_SHA512;
    case X509SignatureAlgorithm::kPureEd25519:
      return NID_ED25519;
  }
  return NID_undef;
}

// The hash depends on the signature algorithm, not on the key type alone. Ed25519 gives kNone, the
// one value SignMessage accepts.
Hash X509SignatureAlgorithmHash(X509SignatureAlgorithm algorithm) {
  switch (algorithm) {
    case X509SignatureAlgorithm::kSHA256WithRSA:
    case X509SignatureAlgorithm::kECDSAWithSHA256:
      return Hash::kSHA256;
    case X509SignatureAlgorithm::kSHA384WithRSA:
    case X509SignatureAlgorithm::kECDSAWithSHA384:
      return Hash::kSHA384;
    case X509SignatureAlgorithm::kECDSAWithSHA512:
      return Hash::kSHA512;
    case X509SignatureAlgorithm::kPureEd25519:
      break;
  }
  return Hash::kNone;
}

// Inside the body KeyType::kUnknown still means the enum, although this member has the same name:
// lookup before :: ignores functions.
KeyType KeyConfig::KeyType() const {
  const Row* row = FindInternal(value_);
  return row ? row->type : KeyType::kUnknown;
}

uint16_t KeyConfig::RSAKeySize() const {
  const Row* row = FindInternal(value_);
  return row ? row->rsa_bits : 0;
}

Curve KeyConfig::ECCurve() const {
  const Row* row = FindInternal(value_);
  return row ? row->curve : Curve::kNone;
}

std::string_view KeyConfig::ExternalName() const {
  const Row* row = FindInternal(value_);
  // The view refers to a string literal in kTable, so it may outlive this KeyConfig.
  return row ? row->external : std::string_view();
}

// For example RSA3072 becomes ("RSA", 3072) and gives SHA-384 with RSA, and P256 becomes ("ECDSA",
// 256) and gives ECDSA with SHA-256. The keys:: prefix is needed because the plain name would find
// this member instead.
base::Result<X509SignatureAlgorithm> KeyConfig::SignatureAlgorithm() const {
  switch (KeyType()) {
    case KeyType::kRSA:
      return keys::SignatureAlgorithm("RSA", RSAKeySize());
    case KeyType::kECDSA:
      return keys::SignatureAlgorithm("ECDSA", CurveBits(ECCurve()));
    case KeyType::kED25519:
      return keys::SignatureAlgorithm("ED25519", 0);
    case KeyType::kUnknown:
      break;
  }
  return base::Fail("key configuration %q not found", value_);
}

base::Result<KeyConfig> ParseKeyConfig(std::string_view raw) {
  for (const Row& row : kTable) {
    // Translates between the two forms: "EC_P256" gives a KeyConfig holding "P256".
    if (row.external == raw) return KeyConfig(std::string(row.internal));
  }
  return base::Fail("key configuration %q not found", raw);
}

base::Result<KeyConfig> KeyConfigFromX509(PublicKeyAlgorithm algorithm, int size) {
  switch (algorithm) {
    case PublicKeyAlgorithm::kRSA:
      // Only the sizes in the table pass. An RSA key of 2500 bits fails here, although the free
      // SignatureAlgorithm accepts that size.
      switch (size) {
        case 2048:
          return KeyConfig::kRSA2048;
        case 3072:
          return KeyConfig::kRSA3072;
        case 4096:
          return KeyConfig::kRSA4096;
      }
      return base::Fail("invalid RSA key size %d", size);
    case PublicKeyAlgorithm::kECDSA:
      switch (size) {
        case 256:
          return KeyConfig::kP256;
        case 384:
          return KeyConfig::kP384;
        case 521:
          return KeyConfig::kP521;
      }
      return base::Fail("invalid EC key size %d", size);
    case PublicKeyAlgorithm::kEd25519:
      // Ed25519 has one key size, so the size argument is ignored.
      return KeyConfig::kED25519;
    // Catches kDSA and kUnknown as well, whose messages end in "DSA" and "0".
    default:
      return base::Fail("unsupported private key algorithm %s", PublicKeyAlgorithmName(algorithm));
  }
}

base::Result<X509SignatureAlgorithm> SignatureAlgorithm(std::string_view algorithm, int size) {
  // An empty name means SHA-256 with RSA whatever the size: with 4096 it still gives SHA-256,
  // while "RSA" with 4096 gives SHA-384.
  if (algorithm.empty()) return X509SignatureAlgorithm::kSHA256WithRSA;
  if (algorithm == "RSA") {
    // The larger bound must be tested first. 3072 and above give SHA-384, 2048 to 3071 give
    // SHA-256, 0 takes the SHA-256 default, and 1024 or a negative size fails.
    if (size >= 3072) return X509SignatureAlgorithm::kSHA384WithRSA;
    if (size >= 2048 || size == 0) return X509SignatureAlgorithm::kSHA256WithRSA;
    return base::Fail("unsupported rsa keysize specified: %d", size);
  }
  if (algorithm == "ECDSA") {
    switch (size) {
      // A size of 0 takes the P-256 choice. Unlike RSA there are no ranges, so 512 is refused.
      case 0:
      case 256:
        return X509SignatureAlgorithm::kECDSAWithSHA256;
      case 384:
        return X509SignatureAlgorithm::kECDSAWithSHA384;
      case 521:
        return X509SignatureAlgorithm::kECDSAWithSHA512;
    }
    return base::Fail("unsupported ecdsa keysize specified: %d", size);
  }
  if (algorithm == "ED25519") return X509SignatureAlgorithm::kPureEd25519;
  return base::Fail("unsupported algorithm specified: %s. should be either '%s' or '%s'", algorithm,
                    "RSA", "ECDSA");
}

}  // namespace morwick::keys
