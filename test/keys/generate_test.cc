/*
 * Tests GeneratePrivateKey on both of its paths: called with a config alone it makes an in-memory
 * key, and with WithPKCS11 it passes the request to a device key generator. In-memory keys are
 * checked by signing and then verifying with the key's own public half, also from several threads.
 * The device path runs against FakeGenerator, which records what it was asked for, so a test can
 * tell whether the device was reached at all. Errors on this path are compared by their exact
 * text.
 */
#include "keys/generate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/openssl.h"
#include "keys/digest.h"
#include "keys/in_memory_key.h"
#include "keys/openssl_verify.h"

namespace morwick::keys {
namespace {

TEST(GenerateTest, InMemoryKeysOfEveryShapeSign) {
  struct Case {
    KeyConfig config;
    PublicKeyAlgorithm algorithm;
    int bits;
  };
  const Case cases[] = {
      {KeyConfig::kRSA2048, PublicKeyAlgorithm::kRSA, 2048},
      {KeyConfig::kRSA3072, PublicKeyAlgorithm::kRSA, 3072},
      {KeyConfig::kRSA4096, PublicKeyAlgorithm::kRSA, 4096},
      {KeyConfig::kP256, PublicKeyAlgorithm::kECDSA, 256},
      {KeyConfig::kP384, PublicKeyAlgorithm::kECDSA, 384},
      {KeyConfig::kP521, PublicKeyAlgorithm::kECDSA, 521},
      {KeyConfig::kED25519, PublicKeyAlgorithm::kEd25519, 0},
  };
  const std::vector<uint8_t> message = {'h', 'e', 'l', 'l', 'o'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.String());
    auto key = GeneratePrivateKey(c.config);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_NE(dynamic_cast<InMemoryKey*>(key->get()), nullptr);
    // A key held in memory has no PKCS#11 id, so it must not be mistaken for a device key by this
    // cast.
    EXPECT_EQ(dynamic_cast<SignerWithPKCS11KeyPairID*>(key->get()), nullptr);
    const PublicKey pub = (*key)->Public();
    EXPECT_EQ(pub.Algorithm(), c.algorithm);
    EXPECT_EQ(pub.Bits(), c.bits);
    EXPECT_EQ(pub.Curve(), c.config.ECCurve());
    // An ECDSA key knows its point, which ends its SubjectPublicKeyInfo.
    const std::span<const uint8_t> point = pub.KnownEncoded();
    const std::vector<uint8_t> der = pub.Der();
    // Only ECDSA keys report a point; for RSA and Ed25519 the span is empty and the comparison
    // below holds trivially. The strict size check means that the DER must have something in front
    // of the point, not just the point itself.
    EXPECT_EQ(point.empty(), c.algorithm != PublicKeyAlgorithm::kECDSA);
    EXPECT_TRUE(der.size() > point.size() &&
                std::equal(point.begin(), point.end(), der.end() - std::ssize(point)));

    const Hash hash = X509SignatureAlgorithmHash(c.config.SignatureAlgorithm().value());
    std::vector<uint8_t> to_sign = message;
    // RSA and ECDSA keys are given a digest, while Ed25519 has Hash::kNone and signs the message
    // itself. Verify gets the plain message in both cases, together with the hash.
    if (hash != Hash::kNone) to_sign = Digest(hash, message).value();
    for (int round = 0; round < 2; ++round) {  // the prepared context serves again
      auto signature = (*key)->Sign(to_sign, SignerOpts{hash});
      ASSERT_TRUE(signature.has_value()) << signature.error().message();
      EXPECT_TRUE(Verify(pub, hash, message, *signature));
    }
  }
}

TEST(GenerateTest, InMemoryKeySignsConcurrently) {
  for (KeyConfig config : {KeyConfig::kP256, KeyConfig::kRSA2048}) {
    SCOPED_TRACE(config.String());
    const auto key = GeneratePrivateKey(config).value();
    const std::vector<uint8_t> message = {'m'};
    const std::vector<uint8_t> digest = Digest(Hash::kSHA256, message).value();
    std::atomic<int> verified{0};
    {
      // A jthread joins when it is destroyed, so leaving this block waits for all four threads.
      // Without the block, verified could be read while signing is still going on.
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < 10; ++i) {
            auto signature = key->Sign(digest, SignerOpts{Hash::kSHA256});
            // Failures are counted by omission: four threads with ten rounds each must reach 40,
            // and a failed signature or verification leaves the total short. The first operand
            // keeps an error result from being dereferenced.
            if (signature && Verify(key->Public(), Hash::kSHA256, message, *signature)) ++verified;
          }
        });
      }
    }
    EXPECT_EQ(verified.load(), 40);
  }
}

TEST(GenerateTest, SignRefusesMismatchedOptions) {
  auto ec = GenerateECKey(Curve::kP256).value();
  // 32 bytes is the length of a SHA-256 digest, so with P-256 the refusals come from the options:
  // no hash at all, or SHA-384, whose digests have 48 bytes. Ed25519 refuses any named SHA-256
  // digest because it signs unhashed input.
  std::vector<uint8_t> digest(32, 1);
  EXPECT_FALSE(ec->Sign(digest, SignerOpts{Hash::kNone}).has_value());
  EXPECT_FALSE(ec->Sign(digest, SignerOpts{Hash::kSHA384}).has_value());
  auto ed = GenerateEd25519Key().value();
  EXPECT_FALSE(ed->Sign(digest, SignerOpts{Hash::kSHA256}).has_value());
}

// A device key with just enough behaviour to be returned and cast. Sign fails, so a test cannot
// come to depend on a signature from it.
class FakeHsmKey final : public CleanableSigner {
 public:
  keys::PKCS11KeyPairID PKCS11KeyPairID() const override { return keys::PKCS11KeyPairID("fake"); }
  PublicKey Public() const override { return PublicKey(); }
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t>,
                                          const SignerOpts&) const override {
    return base::Fail("not implemented");
  }
  void BecomeOwner() override {}
  base::Status Cleanup() override { return base::Ok(); }
};

class FakeGenerator final : public PKCS11KeyGenerator {
 public:
  base::Result<std::shared_ptr<CleanableSigner>> GenerateRSAKey(uint16_t bits,
                                                                Cleaner* cleaner) override {
    // Recorded before fail is consulted, so a request that ends in an error is journalled too.
    calls.push_back("rsa " + std::to_string(bits));
    last_cleaner = cleaner;
    if (fail) return base::Fail("device error");
    return std::make_shared<FakeHsmKey>();
  }
  base::Result<std::shared_ptr<CleanableSigner>> GenerateECKey(Curve curve,
                                                               Cleaner* cleaner) override {
    calls.push_back("ec " + std::string(CurveName(curve)));
    last_cleaner = cleaner;
    if (fail) return base::Fail("device error");
    return std::make_shared<FakeHsmKey>();
  }
  std::vector<std::string> calls;
  Cleaner* last_cleaner = nullptr;
  bool fail = false;
};

TEST(GenerateTest, DispatchesToPKCS11Client) {
  struct Case {
    KeyConfig config;
    std::string want_call;  // empty: the device is not touched
    std::string want_error;
  };
  // ED25519 and the unknown name must be turned down before the generator is called.
  // KeyConfig("EC_P256") is unknown because the constructor expects the internal name, "P256", and
  // not the external spelling.
  const Case cases[] = {
      {KeyConfig::kRSA2048, "rsa 2048", ""},
      {KeyConfig::kRSA4096, "rsa 4096", ""},
      {KeyConfig::kP256, "ec P-256", ""},
      {KeyConfig::kP521, "ec P-521", ""},
      {KeyConfig::kED25519, "", "pkcs11 does not support ED25519"},
      {KeyConfig("EC_P256"), "", "invalid key config EC_P256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.String());
    FakeGenerator generator;
    Cleaner cleaner;
    // generator and cleaner are passed by address; they are declared before key and so outlive it.
    auto key = GeneratePrivateKey(c.config, {WithPKCS11(&generator, &cleaner)});
    if (c.want_error.empty()) {
      ASSERT_TRUE(key.has_value());
      EXPECT_NE(dynamic_cast<CleanableSigner*>(key->get()), nullptr);
      EXPECT_EQ(generator.calls, std::vector<std::string>{c.want_call});
      // The same pointer must arrive, since keys made on the device are to be registered with the
      // caller's cleaner and not with another one.
      EXPECT_EQ(generator.last_cleaner, &cleaner);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().message(), c.want_error);
      EXPECT_TRUE(generator.calls.empty());
    }
  }
}

TEST(GenerateTest, GeneratorErrorsPassUnchanged) {
  FakeGenerator generator;
  generator.fail = true;
  Cleaner cleaner;
  auto key = GeneratePrivateKey(KeyConfig::kP384, {WithPKCS11(&generator, &cleaner)});
  ASSERT_FALSE(key.has_value());
  // The generator's text comes back with no prefix added.
  EXPECT_EQ(key.error().message(), "device error");
}

// The text has the same form as on the device path, so an unknown config reads alike whether or
// not a generator is given.
TEST(GenerateTest, UnknownConfigWithoutDevice) {
  auto key = GeneratePrivateKey(KeyConfig("bogus"));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "invalid key config bogus");
}

}  // namespace
}  // namespace morwick::keys
