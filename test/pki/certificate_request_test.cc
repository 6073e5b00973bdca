/*
 * Builds certificate requests for several key types, signs them and lets the openssl command line
 * judge the result. For each key the template goes through CreateCertificateRequest, the DER
 * becomes a PEM file, and the text that openssl prints is searched for the expected parts.
 */
#include "pki/certificate_request.h"

#include <gtest/gtest.h>

#include "pki/pem.h"
#include "pki/test_pki.h"

namespace morwick::pki {
namespace {

// Requests signed through the signer abstraction verify with `openssl req` and carry
// the subject, the extra extensions in order and the signature algorithm.
TEST(CertificateRequestTest, VerifiesWithOpenssl) {
  struct Case {
    std::string key;
    keys::KeyConfig config;
    std::string openssl_name;
  };
  const Case cases[] = {
      {"rsa3072", keys::KeyConfig::kRSA3072, "sha384WithRSAEncryption"},
      {"p256", keys::KeyConfig::kP256, "ecdsa-with-SHA256"},
      {"p521", keys::KeyConfig::kP521, "ecdsa-with-SHA512"},
      {"ed25519", keys::KeyConfig::kED25519, "ED25519"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    CertificateRequestTemplate tmpl;
    tmpl.subject.country = {"DE"};
    tmpl.subject.organization = {"Example"};
    tmpl.subject.common_name = "Intermediate " + c.key;
    tmpl.extra_extensions = {{"2.5.29.19", true, {0x30, 0x06, 0x01, 0x01, 0xff, 0x02, 0x01, 0x00}},
                             {"2.5.29.15", true, {0x03, 0x02, 0x02, 0x84}}};
    // The algorithm is derived from the key configuration, so config and key in a row have to
    // describe the same key.
    tmpl.signature_algorithm = c.config.SignatureAlgorithm().value();
    auto der = CreateCertificateRequest(tmpl, testing::SignOnlyKey(testing::TestdataKey(c.key)));
    ASSERT_TRUE(der.has_value()) << der.error().message();
    const std::string file = dir.Write("req.pem", EncodePem("CERTIFICATE REQUEST", *der));
    std::string out;
    ASSERT_EQ(testing::Run("openssl req -verify -noout -text -in " + file, &out), 0) << out;
    // The exact wording and spacing of openssl's output matter here and below, so a release that
    // prints them differently breaks the test without any change in the request.
    EXPECT_NE(out.find("Certificate request self-signature verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("Subject: C = DE, O = Example, CN = Intermediate " + c.key),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Signature Algorithm: " + c.openssl_name), std::string::npos) << out;
    // The positions are kept to compare the order of the extensions. Both are checked against npos
    // first, because a missing key usage would give the largest value and satisfy the comparison
    // by itself.
    const size_t bc =
        out.find("X509v3 Basic Constraints: critical\n                    CA:TRUE, pathlen:0");
    const size_t ku = out.find(
        "X509v3 Key Usage: critical\n                    Digital Signature, Certificate Sign");
    EXPECT_NE(bc, std::string::npos) << out;
    EXPECT_NE(ku, std::string::npos) << out;
    EXPECT_LT(bc, ku);
  }
}

}  // namespace
}  // namespace morwick::pki
