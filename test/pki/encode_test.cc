/*
 * Tests the PEM encoders for private keys and certificates. Generated keys are encoded, read by
 * the openssl command line and parsed again by our own code, with the public key as the common
 * measure. A signer of a foreign type must be refused. The certificate encoders are given one list
 * and compared by the names they select from it.
 */
#include "pki/encode.h"

#include <gtest/gtest.h>

#include "keys/generate.h"
#include "pki/parse_certificate.h"
#include "pki/parse_key.h"
#include "pki/pem.h"
#include "pki/test_pki.h"

namespace morwick::pki {
namespace {

// Keys we encode are read back by `openssl pkey`, which derives the same public key.
TEST(EncodeTest, PrivateKeysReadByOpenssl) {
  struct Case {
    keys::KeyConfig config;
    std::string block_type;
  };
  // RSA and EC keys use block types named after the algorithm, while Ed25519 uses the general
  // PRIVATE KEY block.
  const Case cases[] = {
      {keys::KeyConfig::kRSA2048, "RSA PRIVATE KEY"}, {keys::KeyConfig::kP256, "EC PRIVATE KEY"},
      {keys::KeyConfig::kP384, "EC PRIVATE KEY"},     {keys::KeyConfig::kP521, "EC PRIVATE KEY"},
      {keys::KeyConfig::kED25519, "PRIVATE KEY"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.String());
    auto key = keys::GeneratePrivateKey(c.config).value();
    auto pem = EncodePrivateKey(*key);
    ASSERT_TRUE(pem.has_value()) << pem.error().message();
    auto block = DecodePem(*pem);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, c.block_type);
    // A Proc-Type header would mark the block as encrypted.
    EXPECT_EQ(pem->find("Proc-Type"), std::string::npos);

    const std::string file = dir.Write(c.config.String() + ".pem", *pem);
    std::string out;
    ASSERT_EQ(testing::Run("openssl pkey -in " + file + " -pubout", &out), 0) << out;
    // Compared as whole text, so both the key and the PEM line layout have to agree with openssl.
    EXPECT_EQ(out, EncodePem("PUBLIC KEY", key->Public().Der()));

    auto reread = ParsePrivateKeyPEM(*pem);
    ASSERT_TRUE(reread.has_value()) << reread.error().message();
    EXPECT_TRUE((*reread)->Public().Equal(key->Public()));
  }
}

TEST(EncodeTest, DeviceKeysCannotBeEncoded) {
  // Its methods return empty values because the encoder has to refuse it by type; there is no
  // private key to take out.
  class DeviceKey final : public keys::Signer {
   public:
    keys::PublicKey Public() const override { return {}; }
    base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t>,
                                            const keys::SignerOpts&) const override {
      return std::vector<uint8_t>{};
    }
  };
  auto pem = EncodePrivateKey(DeviceKey());
  ASSERT_FALSE(pem.has_value());
  EXPECT_TRUE(pem.error().message().starts_with("error encoding private key: unknown key type: "))
      << pem.error().message();
  EXPECT_NE(pem.error().message().find("DeviceKey"), std::string::npos);
}

TEST(EncodeTest, ChainSelections) {
  auto root_key = testing::TestKey(0);
  auto mid_key = testing::TestKey(1);
  auto leaf_key = testing::TestKey(2);
  auto root = testing::MakeCert({.cn = "root", .basic_constraints = "critical,CA:TRUE"}, *root_key);
  auto mid = testing::MakeCert({.cn = "mid"}, *mid_key, root, root_key.get());
  auto leaf = testing::MakeCert({.cn = "leaf", .basic_constraints = "CA:FALSE", .key_usage = ""},
                                *leaf_key, mid, mid_key.get());
  // The null certificate sits between real ones to show that the encoders skip it and carry on
  // with mid and root.
  const std::vector<Certificate> list = {leaf, Certificate(), mid, root};

  auto names = [](const std::string& pem) {
    std::vector<std::string> out;
    // An empty selection returns here, before value() is taken from the parser's result.
    if (pem.empty()) return out;
    const std::vector<Certificate> certs = ParseCertificatePEM(pem).value();
    for (const Certificate& c : certs) out.push_back(c.SubjectCommonName());
    return out;
  };
  // The three encoders differ in how they treat the self-signed root: EncodeChain keeps it,
  // EncodeX509Chain leaves it out, and EncodeCAChain gives nothing else. The input order is kept.
  EXPECT_EQ(names(EncodeChain(list)), (std::vector<std::string>{"leaf", "mid", "root"}));
  EXPECT_EQ(names(EncodeX509Chain(list)), (std::vector<std::string>{"leaf", "mid"}));
  EXPECT_EQ(names(EncodeCAChain(list)), (std::vector<std::string>{"root"}));
  EXPECT_EQ(names(EncodeX509(mid)), (std::vector<std::string>{"mid"}));
  EXPECT_EQ(EncodeX509(Certificate()), "");
}

}  // namespace
}  // namespace morwick::pki
