// Truncated, bit-flipped and padded encodings go through every reader: each must
// answer with its error (or a value), never crash or leak. Run under ASan/UBSan.
#include <gtest/gtest.h>

#include <random>

#include "pki/encode.h"
#include "pki/parse_certificate.h"
#include "pki/parse_key.h"
#include "pki/pem.h"
#include "pki/test_pki.h"

namespace morwick::pki {
namespace {

// Returns shortened copies, 300 copies with changed bytes and one copy with 64 bytes appended.
// `der` must not be empty, because the byte to change is picked modulo its size.
std::vector<std::vector<uint8_t>> Mutations(const std::vector<uint8_t>& der) {
  std::vector<std::vector<uint8_t>> out;
  // The step grows with the length: each of the first 16 lengths is tried, then every second one
  // up to 32, and so on. Headers near the start are covered densely while long inputs stay cheap.
  for (size_t len = 0; len < der.size(); len += 1 + len / 16) {
    out.emplace_back(der.begin(), der.begin() + static_cast<long>(len));
  }
  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> m = der;
    const int flips = 1 + static_cast<int>(rng() % 3);
    // The XOR mask lies between 1 and 255 and is never zero, so a flip does change its byte.
    for (int f = 0; f < flips; ++f) m[rng() % m.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    out.push_back(std::move(m));
  }
  std::vector<uint8_t> padded = der;
  padded.insert(padded.end(), 64, 0xff);
  out.push_back(std::move(padded));
  return out;
}

TEST(HostileInputTest, MutatedEncodingsGetErrorsNotCrashes) {
  const auto cert = testing::MakeCert({.cn = "hostile"}, *testing::TestKey(0));
  struct Input {
    std::string type;
    std::vector<uint8_t> der;
  };
  const Input inputs[] = {
      {"CERTIFICATE", cert.Raw()},
      {"EC PRIVATE KEY", DecodePem(testing::ReadTestdata("p384.trad.pem"))->bytes},
      {"PRIVATE KEY", DecodePem(testing::ReadTestdata("p256.pkcs8.pem"))->bytes},
      {"PRIVATE KEY", DecodePem(testing::ReadTestdata("ed25519.pkcs8.pem"))->bytes},
      {"PUBLIC KEY", DecodePem(testing::ReadTestdata("p521.pub.pem"))->bytes},
      {"RSA PUBLIC KEY", DecodePem(testing::ReadTestdata("rsa2048.pkcs1pub.pem"))->bytes},
  };
  // If this stayed at zero, the calls on parsed values below would never have run.
  int accepted = 0;
  for (const Input& input : inputs) {
    for (const auto& m : Mutations(input.der)) {
      // The damaged DER gets intact PEM armour, so it passes the PEM layer and reaches the parser
      // behind it.
      const std::string pem = EncodePem(input.type, m);
      if (input.type == "CERTIFICATE") {
        if (auto certs = ParseCertificatePEM(pem)) {
          ++accepted;
          // Whatever parsed must be usable.
          (void)(*certs)[0].SubjectCommonName();
          (void)(*certs)[0].PublicKey().Bits();
          (void)EncodeX509Chain(*certs);
        } else {
          EXPECT_TRUE(certs.error().message().starts_with("error parsing TLS certificate: "))
              << certs.error().message();
        }
      } else if (input.type.ends_with("PUBLIC KEY")) {
        // The suffix matches both public key labels, which leaves the private keys to the last
        // branch.
        if (ParsePublicKeyPEM(pem)) ++accepted;
      } else {
        // An accepted key is encoded again as well. The trial reader gets the same text whether or
        // not this reader took it.
        if (auto key = ParsePrivateKeyPEM(pem)) {
          ++accepted;
          (void)EncodePrivateKey(**key);
        }
        (void)ParsePrivateKeyFromPem(pem, "mutated");
      }
    }
  }
  // Some flips land in places that do not matter (signature bits, key values).
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace morwick::pki
