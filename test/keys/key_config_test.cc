/*
 * Tests how key configurations are named and translated. ParseKeyConfig turns an external name
 * into a KeyConfig, which then yields a key type, RSA size, curve and signature algorithm.
 * KeyConfigFromX509 instead starts from a public key algorithm and a size, and SignatureAlgorithm
 * picks a signature algorithm from a name and a size. The tests are mostly tables in which a row
 * holds either the expected value or the exact error text.
 */
#include "keys/key_config.h"

#include <gtest/gtest.h>

namespace morwick::keys {
namespace {

TEST(KeyConfigTest, TableOfShapes) {
  struct Row {
    std::string external;
    KeyConfig config;
    KeyType type;
    uint16_t rsa_bits;
    Curve curve;
    X509SignatureAlgorithm algorithm;
  };
  // Properties that do not apply are zero values: RSA rows have no curve and the others have 0 RSA
  // bits. RSA moves from SHA-256 to SHA-384 at 3072 bits and stays there at 4096.
  const Row rows[] = {
      {"RSA_2048", KeyConfig::kRSA2048, KeyType::kRSA, 2048, Curve::kNone,
       X509SignatureAlgorithm::kSHA256WithRSA},
      {"RSA_3072", KeyConfig::kRSA3072, KeyType::kRSA, 3072, Curve::kNone,
       X509SignatureAlgorithm::kSHA384WithRSA},
      {"RSA_4096", KeyConfig::kRSA4096, KeyType::kRSA, 4096, Curve::kNone,
       X509SignatureAlgorithm::kSHA384WithRSA},
      {"EC_P256", KeyConfig::kP256, KeyType::kECDSA, 0, Curve::kP256,
       X509SignatureAlgorithm::kECDSAWithSHA256},
      {"EC_P384", KeyConfig::kP384, KeyType::kECDSA, 0, Curve::kP384,
       X509SignatureAlgorithm::kECDSAWithSHA384},
      {"EC_P521", KeyConfig::kP521, KeyType::kECDSA, 0, Curve::kP521,
       X509SignatureAlgorithm::kECDSAWithSHA512},
      {"EC_ED25519", KeyConfig::kED25519, KeyType::kED25519, 0, Curve::kNone,
       X509SignatureAlgorithm::kPureEd25519},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.external);
    auto parsed = ParseKeyConfig(row.external);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, row.config);
    EXPECT_EQ(parsed->ExternalName(), row.external);
    EXPECT_EQ(parsed->KeyType(), row.type);
    EXPECT_EQ(parsed->RSAKeySize(), row.rsa_bits);
    EXPECT_EQ(parsed->ECCurve(), row.curve);
    EXPECT_EQ(parsed->SignatureAlgorithm().value(), row.algorithm);
  }
}

TEST(KeyConfigTest, ParseRefusesOtherSpellings) {
  // Names must match exactly: internal names, lower case, the empty string and a trailing space
  // are all refused.
  for (const char* raw : {"P256", "ec_p256", "", "RSA2048", "EC_P256 "}) {
    auto parsed = ParseKeyConfig(raw);
    ASSERT_FALSE(parsed.has_value()) << raw;
    EXPECT_EQ(parsed.error().message(), "key configuration \"" + std::string(raw) + "\" not found");
  }
  // The name is quoted with escapes, so a quote or line break in the input cannot break up the
  // message: the newline appears as the two characters \n.
  EXPECT_EQ(ParseKeyConfig("a\"b\n").error().message(), R"(key configuration "a\"b\n" not found)");
}

TEST(KeyConfigTest, UnknownConfiguration) {
  // The constructor accepts any text without checking it. The getters then fall back to unknown, 0
  // or none, and only SignatureAlgorithm() reports an error, so callers who build a KeyConfig
  // directly must handle both.
  const KeyConfig unknown("EC_P256");
  EXPECT_EQ(unknown.KeyType(), KeyType::kUnknown);
  EXPECT_EQ(KeyTypeName(unknown.KeyType()), "UNKNOWN");
  EXPECT_EQ(unknown.RSAKeySize(), 0);
  EXPECT_EQ(unknown.ECCurve(), Curve::kNone);
  EXPECT_EQ(unknown.SignatureAlgorithm().error().message(),
            "key configuration \"EC_P256\" not found");
}

TEST(KeyConfigTest, FromX509) {
  struct Case {
    PublicKeyAlgorithm algorithm;
    int size;
    std::string want;  // internal name or error
  };
  // RSA and EC sizes must be known ones, so 1024 and 224 fail, while Ed25519 ignores the size and
  // accepts even 999. An algorithm without a name, such as the cast value 9, is printed as its
  // number.
  const Case cases[] = {
      {PublicKeyAlgorithm::kRSA, 2048, "RSA2048"},
      {PublicKeyAlgorithm::kRSA, 4096, "RSA4096"},
      {PublicKeyAlgorithm::kRSA, 1024, "invalid RSA key size 1024"},
      {PublicKeyAlgorithm::kECDSA, 521, "P521"},
      {PublicKeyAlgorithm::kECDSA, 224, "invalid EC key size 224"},
      {PublicKeyAlgorithm::kEd25519, 0, "ED25519"},
      {PublicKeyAlgorithm::kEd25519, 999, "ED25519"},
      {PublicKeyAlgorithm::kDSA, 2048, "unsupported private key algorithm DSA"},
      {PublicKeyAlgorithm::kUnknown, 0, "unsupported private key algorithm 0"},
      {static_cast<PublicKeyAlgorithm>(9), 0, "unsupported private key algorithm 9"},
  };
  for (const Case& c : cases) {
    auto got = KeyConfigFromX509(c.algorithm, c.size);
    EXPECT_EQ(got ? got->String() : got.error().message(), c.want);
  }
}

TEST(KeyConfigTest, SignatureAlgorithmRule) {
  struct Case {
    std::string algorithm;
    int size;
    std::string want;
  };
  // An empty algorithm gives SHA256-RSA whatever the size, so 1024 passes there but fails for
  // "RSA". Size 0 selects the default for RSA and ECDSA. RSA sizes work as ranges, with 3071
  // giving SHA-256 and 3072 giving SHA-384, whereas ECDSA accepts only exact curve sizes. Names
  // are case-sensitive, so "rsa" is refused.
  const Case cases[] = {
      {"", 1024, "SHA256-RSA"},
      {"RSA", 0, "SHA256-RSA"},
      {"RSA", 2048, "SHA256-RSA"},
      {"RSA", 3071, "SHA256-RSA"},
      {"RSA", 3072, "SHA384-RSA"},
      {"RSA", 4096, "SHA384-RSA"},
      {"RSA", 8192, "SHA384-RSA"},
      {"RSA", 1024, "unsupported rsa keysize specified: 1024"},
      {"RSA", -1, "unsupported rsa keysize specified: -1"},
      {"ECDSA", 0, "ECDSA-SHA256"},
      {"ECDSA", 256, "ECDSA-SHA256"},
      {"ECDSA", 384, "ECDSA-SHA384"},
      {"ECDSA", 521, "ECDSA-SHA512"},
      {"ECDSA", 224, "unsupported ecdsa keysize specified: 224"},
      {"ED25519", 7, "Ed25519"},
      {"DSA", 2048, "unsupported algorithm specified: DSA. should be either 'RSA' or 'ECDSA'"},
      {"rsa", 2048, "unsupported algorithm specified: rsa. should be either 'RSA' or 'ECDSA'"},
  };
  for (const Case& c : cases) {
    auto got = SignatureAlgorithm(c.algorithm, c.size);
    // Success and failure are folded into one string, so an unexpected error shows its text in the
    // failed comparison.
    EXPECT_EQ(got ? std::string(X509SignatureAlgorithmName(*got)) : got.error().message(), c.want)
        << c.algorithm << " " << c.size;
  }
}

}  // namespace
}  // namespace morwick::keys
