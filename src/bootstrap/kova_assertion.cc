#include "bootstrap/kova_assertion.h"

#include <openssl/ecdsa.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/openssl.h"
#include "bootstrap/kova_client.h"
#include "connection/url.h"
#include "keys/digest.h"

namespace morwick::bootstrap::kova {
namespace {

keys::Hash HashFor(std::string_view alg) {
  if (alg.ends_with("384")) return keys::Hash::kSHA384;
  if (alg.ends_with("512")) return keys::Hash::kSHA512;
  if (alg == "EdDSA") return keys::Hash::kNone;
  return keys::Hash::kSHA256;
}

// An ECDSA signature as JWS writes it: r and s, each padded to the curve's size.
base::Result<std::vector<uint8_t>> RawECDSA(const std::vector<uint8_t>& der, int curve_bits) {
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
  if (!sig) return base::Fail("invalid ECDSA signature");
  const int size = (curve_bits + 7) / 8;
  std::vector<uint8_t> raw(static_cast<size_t>(2 * size));
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), size) != size ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + size, size) != size) {
    return base::Fail("invalid ECDSA signature");
  }
  return raw;
}

}  // namespace

base::Result<std::string> SigningAlgorithmFor(const keys::Signer& key) {
  const keys::PublicKey public_key = key.Public();
  switch (public_key.Algorithm()) {
    case keys::PublicKeyAlgorithm::kRSA:
      switch (public_key.Bits()) {
        case 3072:
          return "RS384";
        case 4096:
          return "RS512";
        default:
          return "RS256";
      }
    case keys::PublicKeyAlgorithm::kECDSA:
      switch (public_key.Curve()) {
        case keys::Curve::kP384:
          return "ES384";
        case keys::Curve::kP521:
          return "ES512";
        default:
          return "ES256";
      }
    case keys::PublicKeyAlgorithm::kEd25519:
      return "EdDSA";
    default:
      return base::Fail("unsupported private key type");
  }
}

std::string AssertionAudience() {
  base::Result<connection::URL> url = connection::ParseURL(kDefaultBaseURL);
  return (url ? url->host : std::string()) + std::string(kTokenPath);
}

base::Result<std::string> AssertionGenerator::Generate(const base::Clock& clock) const {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  const std::string subject = client_id.String();
  nlohmann::json claims = {
      {"sub", subject},
      {"iss", subject},
      {"iat", now},
      {"exp", now + std::chrono::duration_cast<std::chrono::seconds>(kAssertionLifetime).count()},
      {"aud", AssertionAudience()},
      {"jti", base::Uuid::NewV4().String()},
  };
  const nlohmann::json header = {{"alg", jwt_signing_alg}, {"typ", "JWT"}};
  const std::string signing_input = base::Base64Encode(header.dump(), base::kRawUrlBase64) + "." +
                                    base::Base64Encode(claims.dump(), base::kRawUrlBase64);
  const std::span<const uint8_t> input(reinterpret_cast<const uint8_t*>(signing_input.data()),
                                       signing_input.size());
  const keys::Hash hash = HashFor(jwt_signing_alg);
  std::vector<uint8_t> to_sign(input.begin(), input.end());
  if (hash != keys::Hash::kNone) {
    base::Result<std::vector<uint8_t>> digest = keys::Digest(hash, input);
    if (!digest) return std::unexpected(digest.error());
    to_sign = std::move(*digest);
  }
  base::Result<std::vector<uint8_t>> signature = private_key->Sign(to_sign, {hash});
  if (!signature)
    return base::Fail("failed to sign the service-account assertion: %w", signature.error());
  if (jwt_signing_alg.starts_with("ES")) {
    signature = RawECDSA(*signature, keys::CurveBits(private_key->Public().Curve()));
    if (!signature) return std::unexpected(signature.error());
  }
  return signing_input + "." + base::Base64Encode(*signature, base::kRawUrlBase64);
}

}  // namespace morwick::bootstrap::kova
