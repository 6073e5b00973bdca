/*
 * Feeds the PEM and DER readers for keys and certificates with OpenSSL-made fixtures, certificates
 * built on the spot and encodings damaged on purpose. What parses is compared with a matching
 * public key or the source certificate. Failures are mostly compared by the start of the message,
 * which leaves room for detail after it. Private keys have two readers, one that goes by the block
 * type and one that ignores it, and several inputs go through both to show where their answers
 * differ.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/base64.h"
#include "keys/in_memory_key.h"
#include "pki/encode.h"
#include "pki/parse_certificate.h"
#include "pki/parse_key.h"
#include "pki/pem.h"
#include "pki/test_pki.h"

namespace morwick::pki {
namespace {

using testing::ReadTestdata;

// Success gets a text of its own, so a case that parses against expectation shows up as a
// mismatch, and the error of a result that has none is never read.
std::string ErrorOf(const auto& result) {
  return result.has_value() ? "<ok>" : result.error().message();
}

// `name` is also the stem of the testdata files: "p256" leads to p256.pub.pem, p256.pkcs8.pem and
// p256.trad.pem.
struct Shape {
  std::string name;
  keys::PublicKeyAlgorithm algorithm;
  int bits;
  std::string traditional_type;  // block type of the PKCS#1 / SEC 1 form; empty for Ed25519
};

const Shape kShapes[] = {
    {"rsa2048", keys::PublicKeyAlgorithm::kRSA, 2048, "RSA PRIVATE KEY"},
    {"rsa3072", keys::PublicKeyAlgorithm::kRSA, 3072, "RSA PRIVATE KEY"},
    {"rsa4096", keys::PublicKeyAlgorithm::kRSA, 4096, "RSA PRIVATE KEY"},
    {"p256", keys::PublicKeyAlgorithm::kECDSA, 256, "EC PRIVATE KEY"},
    {"p384", keys::PublicKeyAlgorithm::kECDSA, 384, "EC PRIVATE KEY"},
    {"p521", keys::PublicKeyAlgorithm::kECDSA, 521, "EC PRIVATE KEY"},
    {"ed25519", keys::PublicKeyAlgorithm::kEd25519, 0, ""},
};

// Keys made by `openssl genpkey` (PKCS#8) and `openssl pkey -traditional` are read
// in every supported shape, by both readers, and match their public keys.
TEST(ParseKeyTest, ReadsOpensslKeysOfEveryShape) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    // The separately stored public key is the reference for the private key files below.
    const auto pub = ParsePublicKeyPEM(ReadTestdata(shape.name + ".pub.pem"));
    ASSERT_TRUE(pub.has_value()) << pub.error().message();
    EXPECT_EQ(pub->Algorithm(), shape.algorithm);
    EXPECT_EQ(pub->Bits(), shape.bits);

    std::vector<std::string> files = {shape.name + ".pkcs8.pem"};
    // Ed25519 has no traditional form, so its empty type leaves just the PKCS#8 file.
    if (!shape.traditional_type.empty()) {
      files.push_back(shape.name + ".trad.pem");
      // Makes sure the fixture really is in the older form; a PKCS#8 file under this name would
      // parse as well and leave that form untested.
      EXPECT_EQ(DecodePem(ReadTestdata(files.back()))->type, shape.traditional_type);
    }
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      const std::string pem = ReadTestdata(file);
      auto key = ParsePrivateKeyPEM(pem);
      ASSERT_TRUE(key.has_value()) << key.error().message();
      // Equal public halves show that the right key was read, without a look at the private
      // values.
      EXPECT_TRUE((*key)->Public().Equal(*pub));
      // The second argument is a name for error messages; the key comes from `pem` alone.
      auto tried = ParsePrivateKeyFromPem(pem, file);
      ASSERT_TRUE(tried.has_value()) << tried.error().message();
      EXPECT_TRUE((*tried)->Public().Equal(*pub));
    }
  }
  // PKCS#1 holds the bare modulus and exponent, while the .pub.pem form wraps them with an
  // algorithm identifier. Both must give the same key.
  auto pkcs1 = ParsePublicKeyPEM(ReadTestdata("rsa2048.pkcs1pub.pem"));
  ASSERT_TRUE(pkcs1.has_value()) << pkcs1.error().message();
  EXPECT_TRUE(pkcs1->Equal(ParsePublicKeyPEM(ReadTestdata("rsa2048.pub.pem")).value()));
}

// Puts any bytes under any label, which the tests use to pair a key with the wrong block type.
std::string Pem(const std::string& type, const std::vector<uint8_t>& der) {
  return EncodePem(type, der);
}

// The file must hold a block that decodes, as the result is dereferenced without a check.
std::vector<uint8_t> DerOf(const std::string& file) { return DecodePem(ReadTestdata(file))->bytes; }

TEST(ParseKeyTest, PrivateKeyErrors) {
  // With five bytes gone, the outer length promises more than is there.
  auto truncated = DerOf("p256.trad.pem");
  truncated.resize(truncated.size() - 5);
  // One byte after a complete key, which the outer length does not cover.
  auto trailing = DerOf("rsa2048.trad.pem");
  trailing.push_back(0);
  struct Case {
    std::string name;
    std::string pem;
    std::string want_prefix;
  };
  // The label chooses the parser, so a good key under the wrong label fails with that parser's
  // prefix. "garbage" is well-formed DER, a SEQUENCE holding just the INTEGER 1, and fails for
  // lack of the other fields. In "huge length", 0x84 announces four length bytes that claim
  // 2147483647 bytes of content where one follows, so the claim has to be checked against the
  // input.
  const Case cases[] = {
      {"no block", "just text", "error decoding private key PEM block"},
      {"empty", "", "error decoding private key PEM block"},
      {"encrypted", ReadTestdata("rsa2048.encrypted.pem"),
       "unknown private key type: ENCRYPTED PRIVATE KEY"},
      {"certificate block", Pem("CERTIFICATE", DerOf("p256.trad.pem")),
       "unknown private key type: CERTIFICATE"},
      {"x25519 cannot sign", ReadTestdata("x25519.pkcs8.pem"),
       "error parsing pkcs#8 private key: invalid key type"},
      {"unsupported curve", ReadTestdata("secp256k1.pkcs8.pem"),
       "error parsing pkcs#8 private key: "},
      {"sec1 under pkcs8 label", Pem("PRIVATE KEY", DerOf("p256.trad.pem")),
       "error parsing pkcs#8 private key: "},
      {"pkcs8 under rsa label", Pem("RSA PRIVATE KEY", DerOf("rsa2048.pkcs8.pem")),
       "error parsing rsa private key: "},
      {"rsa under ec label", Pem("EC PRIVATE KEY", DerOf("rsa2048.trad.pem")),
       "error parsing ecdsa private key: "},
      {"truncated sec1", Pem("EC PRIVATE KEY", truncated), "error parsing ecdsa private key: "},
      {"trailing data", Pem("RSA PRIVATE KEY", trailing),
       "error parsing rsa private key: trailing data"},
      {"garbage", Pem("EC PRIVATE KEY", {0x30, 0x03, 0x02, 0x01, 0x01}),
       "error parsing ecdsa private key: "},
      {"huge length", Pem("PRIVATE KEY", {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x00}),
       "error parsing pkcs#8 private key: malformed DER"},
  };
  for (const Case& c : cases) {
    auto key = ParsePrivateKeyPEM(c.pem);
    EXPECT_TRUE(ErrorOf(key).starts_with(c.want_prefix)) << c.name << ": " << ErrorOf(key);
  }
}

// The changed byte has index 377: 4 bytes of outer header, 3 of version, 4 + 257 of n, 5 of e and
// 4 of d's header put the start of d at 277, and 100 more lands well inside it. No length changes,
// so the structure still decodes.
TEST(ParseKeyTest, InconsistentRsaKeyFailsValidation) {
  // A PKCS#1 key whose private exponent was changed: decodes, fails the consistency check.
  auto der = DerOf("rsa2048.trad.pem");
  // SEQUENCE { version, n (257 bytes), e, d ... }: flip a byte in the middle of d.
  der[4 + 3 + 4 + 257 + 5 + 4 + 100] ^= 0x01;
  auto key = ParsePrivateKeyPEM(Pem("RSA PRIVATE KEY", der));
  EXPECT_TRUE(ErrorOf(key).starts_with("rsa private key failed validation: ")) << ErrorOf(key);
  // The trial reader does not pass on the validation failure; it ends in its general message.
  EXPECT_EQ(ErrorOf(ParsePrivateKeyFromPem(Pem("RSA PRIVATE KEY", der), "k.pem")),
            "failed to parse private key");
}

TEST(ParseKeyTest, TrialReaderErrors) {
  EXPECT_EQ(ErrorOf(ParsePrivateKeyFromPem("nothing", "/etc/key.pem")),
            "error decoding private key from PEM file \"/etc/key.pem\"");
  // The PKCS#8 wrapping itself was readable, so the message differs from the one for bytes that
  // fit no known form.
  EXPECT_EQ(ErrorOf(ParsePrivateKeyFromPem(ReadTestdata("x25519.pkcs8.pem"), "k")),
            "found unknown private key type in PKCS#8 wrapping");
  // An empty SEQUENCE is valid DER but no key in any form.
  EXPECT_EQ(ErrorOf(ParsePrivateKeyFromPem(Pem("X", {0x30, 0x00}), "k")),
            "failed to parse private key");
  // The block type is not looked at.
  auto key = ParsePrivateKeyFromPem(Pem("WHATEVER", DerOf("p384.trad.pem")), "k");
  EXPECT_TRUE(key.has_value()) << ErrorOf(key);
}

TEST(ParseKeyTest, PublicKeyErrors) {
  struct Case {
    std::string pem;
    std::string want_prefix;
  };
  // Each RSA form fails under the other's label, and "EC PUBLIC KEY" is refused by name although
  // its content is a good key. In the last row the length promises one byte and none follows.
  const Case cases[] = {
      {"", "error decoding public key PEM block"},
      {Pem("EC PUBLIC KEY", DerOf("p256.pub.pem")), "unknown public key type: EC PUBLIC KEY"},
      {Pem("PUBLIC KEY", DerOf("rsa2048.pkcs1pub.pem")), "error parsing pkix public key: "},
      {Pem("RSA PUBLIC KEY", DerOf("rsa2048.pub.pem")), "error parsing pkcs#1 public key: "},
      {Pem("PUBLIC KEY", {0x30, 0x01}), "error parsing pkix public key: malformed DER"},
  };
  for (const Case& c : cases) {
    auto key = ParsePublicKeyPEM(c.pem);
    EXPECT_TRUE(ErrorOf(key).starts_with(c.want_prefix)) << c.want_prefix << ": " << ErrorOf(key);
  }
}

TEST(ParseCertificateTest, ReadsBlocksInOrderWhateverTheirLabel) {
  // Different names and keys make a swapped order visible.
  auto a = testing::MakeCert({.cn = "a"}, *testing::TestKey(0));
  auto b = testing::MakeCert({.cn = "b"}, *testing::TestKey(1));
  // Text before, between and after the blocks is passed over, and the second block is read as a
  // certificate in spite of its label.
  const std::string pem = "leading text\n" + EncodeX509(a) + "between\n" +
                          Pem("TRUSTED THING", b.Raw()) + "trailing text";
  auto certs = ParseCertificatePEM(pem);
  ASSERT_TRUE(certs.has_value()) << certs.error().message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].SubjectCommonName(), "a");
  EXPECT_EQ((*certs)[1].SubjectCommonName(), "b");

  // This reader takes Base64 of the bare DER, without PEM armour, and must arrive at an equal
  // certificate.
  auto der = ParseCertificateBase64DER(base::Base64Encode(std::span<const uint8_t>(a.Raw())));
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(*der, a);
}

// 99991231235959Z is the usual "no expiry" date; times beyond the clock's range
// must not wrap around into the past.
TEST(ParseCertificateTest, ValidityBeyondTheClockRangeIsClamped) {
  const auto key = testing::TestKey(0);
  // Builds a small self-signed certificate directly with OpenSSL. The dates go in as text, because
  // a base::TimePoint cannot hold the ones this test is about.
  const auto make = [&](const char* not_before, const char* not_after) {
    base::X509Ptr x509(X509_new());
    // The encoded version counts from zero, so 2 means version 3.
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
    EXPECT_EQ(ASN1_TIME_set_string_X509(X509_getm_notBefore(x509.get()), not_before), 1);
    EXPECT_EQ(ASN1_TIME_set_string_X509(X509_getm_notAfter(x509.get()), not_after), 1);
    X509_set_pubkey(x509.get(), key->pkey());
    EXPECT_GT(X509_sign(x509.get(), key->pkey(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself. The bytes are copied out before
    // OPENSSL_free releases it.
    const int len = i2d_X509(x509.get(), &der);
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return Certificate::FromDer(out);
  };
  using std::chrono::seconds;
  // Certificate times are whole seconds, so the limit is the last whole second the clock can hold.
  // Rounding up here would leave its range.
  const base::TimePoint latest(
      std::chrono::floor<seconds>(base::TimePoint::max().time_since_epoch()));
  // Rounded up for the same reason: the next lower second lies before the clock's minimum.
  const base::TimePoint earliest(
      std::chrono::ceil<seconds>(base::TimePoint::min().time_since_epoch()));

  auto forever = make("20260101000000Z", "99991231235959Z");
  ASSERT_TRUE(forever.has_value()) << forever.error().message();
  // The end that fits is left exact: 1767225600 is 2026-01-01 00:00:00 UTC.
  EXPECT_EQ(forever->NotBefore(), base::TimePoint(seconds(1767225600)));
  EXPECT_EQ(forever->NotAfter(), latest);

  auto ancient = make("10000101000000Z", "20500101000000Z");
  ASSERT_TRUE(ancient.has_value()) << ancient.error().message();
  // The year 1000 becomes the earliest time, while the 2050 end is kept as it is.
  EXPECT_EQ(ancient->NotBefore(), earliest);
  EXPECT_EQ(ancient->NotAfter(), base::TimePoint(seconds(2524608000)));
}

TEST(ParseCertificateTest, Errors) {
  auto cert = testing::MakeCert({.cn = "a"}, *testing::TestKey(0));
  auto truncated = cert.Raw();
  truncated.resize(truncated.size() / 2);
  auto trailing = cert.Raw();
  // 05 00 is a complete DER NULL, so the extra bytes are well-formed and are still refused.
  trailing.insert(trailing.end(), {0x05, 0x00});
  // The version field [0] { INTEGER 2 } of version 3 changed to 122 (version 123).
  auto unknown_version = cert.Raw();
  const uint8_t v3[] = {0xa0, 0x03, 0x02, 0x01, 0x02};
  // The field is searched for because its offset depends on the size of the length headers before
  // it. It opens the signed part, so the first match is the right one.
  auto at =
      std::search(unknown_version.begin(), unknown_version.end(), std::begin(v3), std::end(v3));
  // Without a match, the write below would go past the end.
  ASSERT_NE(at, unknown_version.end());
  // The value keeps its single byte, so the enclosing lengths stay correct and the version is what
  // gets rejected.
  at[4] = 0x7a;
  struct Case {
    std::string name;
    std::string pem;
    std::string want_prefix;
  };
  // A block with bad Base64 is skipped as if it were text, but one that decodes to something other
  // than a certificate is an error. A private key after a good certificate therefore fails the
  // whole read.
  const Case cases[] = {
      {"no block", "no pem here", "failed to decode any certificate PEM block"},
      {"unterminated block", "-----BEGIN CERTIFICATE-----\nMIIB\n",
       "failed to decode any certificate PEM block"},
      {"bad base64 block is skipped",
       "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       "failed to decode any certificate PEM block"},
      {"private key after certificate", EncodeX509(cert) + ReadTestdata("p256.pkcs8.pem"),
       "error parsing TLS certificate: "},
      {"truncated", Pem("CERTIFICATE", truncated), "error parsing TLS certificate: malformed DER"},
      {"trailing data", Pem("CERTIFICATE", trailing),
       "error parsing TLS certificate: trailing data"},
      {"empty block", Pem("CERTIFICATE", {}), "error parsing TLS certificate: malformed DER"},
      {"unknown version", Pem("CERTIFICATE", unknown_version),
       "error parsing TLS certificate: invalid certificate version"},
  };
  for (const Case& c : cases) {
    auto certs = ParseCertificatePEM(c.pem);
    EXPECT_TRUE(ErrorOf(certs).starts_with(c.want_prefix)) << c.name << ": " << ErrorOf(certs);
  }
  // Positions count from zero: the space after "not" is byte 3.
  EXPECT_EQ(ErrorOf(ParseCertificateBase64DER("not base64!")),
            "illegal base64 data at input byte 3");
  // This reader returns the bare cause, without the "error parsing TLS certificate: " that the PEM
  // reader puts in front.
  EXPECT_EQ(
      ErrorOf(ParseCertificateBase64DER(base::Base64Encode(std::span<const uint8_t>(trailing)))),
      "trailing data");
}

}  // namespace
}  // namespace morwick::pki
