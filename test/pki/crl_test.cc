/*
 * Signs revocation lists with SignCRL and has the openssl command line confirm them, then checks
 * the cases that SignCRL must refuse. MakeHierarchy builds a fresh root, intermediate and two
 * leaves around the given issuer key. The main test runs once for each key name, revokes one leaf
 * and verifies both leaves against the list. The refusal test reuses the hierarchy with one
 * condition broken at a time.
 */
#include "pki/crl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pki/encode.h"
#include "pki/pem.h"
#include "pki/test_pki.h"

namespace morwick::pki {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;
using ::testing::HasSubstr;
using testing::MakeCert;
using testing::SignOnlyKey;
using testing::TempDir;

// Adds cRLSign, which the default usage of a CertSpec lacks; the refusal test below relies on that
// default.
constexpr char kIntermediateUsage[] = "critical,keyCertSign,cRLSign,digitalSignature";

// A root, an intermediate with `key` that may sign CRLs, and two leaves under it.
struct Hierarchy {
  Certificate root, intermediate, revoked_leaf, good_leaf;
};

Hierarchy MakeHierarchy(const keys::InMemoryKey& key) {
  auto root_key = testing::TestKey(0);
  Hierarchy h;
  h.root = MakeCert({.cn = "CRL Test Root",
                     .basic_constraints = "critical,CA:TRUE",
                     .key_usage = "critical,keyCertSign,cRLSign"},
                    *root_key);
  h.intermediate = MakeCert({.cn = "CRL Test Intermediate", .key_usage = kIntermediateUsage}, key,
                            h.root, root_key.get());
  // Both leaves share this spec, even the common name, so the serial is what tells the revoked one
  // from the good one.
  const CertSpec leaf = {.cn = "leaf",
                         .basic_constraints = "critical,CA:FALSE",
                         .key_usage = "critical,digitalSignature"};
  h.revoked_leaf = MakeCert(leaf, *testing::TestKey(1), h.intermediate, &key);
  h.good_leaf = MakeCert(leaf, *testing::TestKey(2), h.intermediate, &key);
  return h;
}

// A serial as `openssl crl -text` writes it: upper-case hexadecimal, whole bytes.
std::string OpenSSLSerialText(const CertificateSerial& serial) {
  std::string hex = serial.Hex();
  for (char& c : hex) c = static_cast<char>(std::toupper(c));
  // Hex() may give an odd number of digits, so a zero goes in front: 7ff becomes 07FF.
  return hex.size() % 2 == 1 ? "0" + hex : hex;
}

class CRLTest : public ::testing::TestWithParam<std::string> {};

// OpenSSL reads the CRL, checks its signature against the intermediate, shows its
// entries with their reasons, and refuses the revoked leaf while it accepts the other.
TEST_P(CRLTest, OpenSSLVerifiesTheCRLAndRefusesTheRevokedLeaf) {
  // The name p256 selects a numbered test key; the other names are looked up in the test data.
  auto key = GetParam() == "p256" ? testing::TestKey(3) : testing::TestdataKey(GetParam());
  const Hierarchy h = MakeHierarchy(*key);
  const auto now = std::chrono::system_clock::now();
  // this_update lies a minute back so that openssl does not find the list not yet valid. The
  // number is written in hexadecimal here and appears in decimal below, as 1234605616436508552.
  // The second entry gives no reason and belongs to none of the certificates made here.
  CRLTemplate tmpl{.number = 0x1122334455667788,
                   .this_update = now - 1min,
                   .next_update = now + 24h,
                   .revoked = {{h.revoked_leaf.Serial(), now - 2min, CRLReason::kKeyCompromise},
                               {CertificateSerial({0x7f, 0xff}), now - 3min}}};
  auto crl = SignCRL(tmpl, h.intermediate, SignOnlyKey(key));
  ASSERT_TRUE(crl.has_value()) << crl.error().message();

  const TempDir dir;
  const std::string crl_file = dir.Write("crl.pem", EncodePem("X509 CRL", *crl));
  const std::string root = dir.Write("root.pem", EncodeX509(h.root));
  const std::string intermediate = dir.Write("intermediate.pem", EncodeX509(h.intermediate));
  std::string text;
  ASSERT_EQ(
      testing::Run("openssl crl -in " + crl_file + " -CAfile " + intermediate + " -noout -text",
                   &text),
      0)
      << text;
  EXPECT_THAT(text, HasSubstr("verify OK"));
  EXPECT_THAT(text, HasSubstr("Version 2"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = CRL Test Intermediate"));
  EXPECT_THAT(text, HasSubstr("X509v3 CRL Number: \n                1234605616436508552"));
  EXPECT_THAT(text, HasSubstr("X509v3 Authority Key Identifier"));
  EXPECT_THAT(text, HasSubstr("Serial Number: " + OpenSSLSerialText(h.revoked_leaf.Serial())));
  EXPECT_THAT(text, HasSubstr("Key Compromise"));
  EXPECT_THAT(text, HasSubstr("Serial Number: 7FFF"));

  // The root is the trust anchor and the intermediate merely helps to build the path. -crl_check
  // looks up the leaf alone; -crl_check_all would also demand a list issued by the root, which
  // this test does not make.
  const std::string verify = "openssl verify -crl_check -CRLfile " + crl_file + " -CAfile " + root +
                             " -untrusted " + intermediate + " ";
  std::string out;
  // A non-zero exit could have other causes, so the message is checked as well.
  EXPECT_NE(testing::Run(verify + dir.Write("revoked.pem", EncodeX509(h.revoked_leaf)), &out), 0);
  EXPECT_THAT(out, HasSubstr("certificate revoked"));
  EXPECT_EQ(testing::Run(verify + dir.Write("good.pem", EncodeX509(h.good_leaf)), &out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(IssuerKeys, CRLTest, ::testing::Values("p256", "rsa3072", "ed25519"));

TEST(CRLRefusalTest, AnIssuerThatMayNotSignCRLsOrAnotherKey) {
  auto key = testing::TestKey(3);
  const Hierarchy h = MakeHierarchy(*key);
  const auto now = std::chrono::system_clock::now();
  const CRLTemplate tmpl{.number = 1, .this_update = now, .next_update = now + 1h, .revoked = {}};
  // Uses the same key that signs below, so the missing cRLSign usage is the one ground for
  // refusal.
  const Certificate no_crl_sign =
      MakeCert({.cn = "No CRLs"}, *key, h.root, testing::TestKey(0).get());
  auto refused = SignCRL(tmpl, no_crl_sign, *key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("does not allow CRL signing"));
  // The reverse case: the issuer may sign lists, but key 4 is not the key 3 in its certificate.
  auto other = SignCRL(tmpl, h.intermediate, *testing::TestKey(4));
  ASSERT_FALSE(other.has_value());
  EXPECT_THAT(other.error().message(), HasSubstr("does not hold the issuer's key"));
}

}  // namespace
}  // namespace morwick::pki
