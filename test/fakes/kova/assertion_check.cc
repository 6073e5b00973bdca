/*
 * Verifies a signed JWT in steps, each of which returns its own error text. The compact form is
 * split and decoded, the registered key selects the algorithm that the header must name, and the
 * signature is checked over the encoded text. Only after that are the claims compared with the
 * expected client, audience and time. The caller passes the time in, so the result depends on the
 * arguments alone.
 */
#include "assertion_check.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/openssl.h"

namespace morwick::fakes::kova {
namespace {

using base::Fail;
using nlohmann::json;

// The algorithm the registered key signs with, and its digest.
struct Algorithm {
  std::string name;
  // Null for Ed25519, which hashes internally; EVP_DigestVerifyInit must then be given no digest.
  const EVP_MD* md = nullptr;
  int ec_size = 0;  // bytes of r and s for ECDSA
};

// The key picks the algorithm, so the assertion cannot choose a weaker one through its header. RSA
// sizes other than 3072 and 4096 bits fall back to RS256, and curves other than P-384 and P-521 to
// ES256.
base::Result<Algorithm> AlgorithmOf(const keys::PublicKey& key) {
  switch (key.Algorithm()) {
    case keys::PublicKeyAlgorithm::kRSA:
      if (key.Bits() == 3072) return Algorithm{"RS384", EVP_sha384()};
      if (key.Bits() == 4096) return Algorithm{"RS512", EVP_sha512()};
      return Algorithm{"RS256", EVP_sha256()};
    case keys::PublicKeyAlgorithm::kECDSA:
      if (key.Curve() == keys::Curve::kP384) return Algorithm{"ES384", EVP_sha384(), 48};
      // 521 bits need 66 whole bytes, so an ES512 signature is 132 bytes long.
      if (key.Curve() == keys::Curve::kP521) return Algorithm{"ES512", EVP_sha512(), 66};
      return Algorithm{"ES256", EVP_sha256(), 32};
    case keys::PublicKeyAlgorithm::kEd25519:
      return Algorithm{"EdDSA", nullptr};
    default:
      return Fail("the registered key has an unsupported type");
  }
}

// A JWS carries r and s side by side at fixed width, while OpenSSL verifies the DER form. For
// ES256, `size` is 32: bytes 0 to 31 are r and bytes 32 to 63 are s.
base::Result<std::vector<uint8_t>> DerSignature(const std::vector<uint8_t>& raw, int size) {
  if (raw.size() != static_cast<size_t>(2 * size)) return Fail("signature has the wrong length");
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 hands both numbers to `sig`, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), size, nullptr),
                 BN_bin2bn(raw.data() + size, size, nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (n <= 0) return Fail("cannot encode the signature");
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

base::Status VerifyAssertion(const std::string& assertion, const base::Uuid& client_id,
                             const keys::PublicKey& key, const std::string& audience,
                             base::TimePoint now) {
  // Exactly two dots are required. In "aa.bb.cc" `first` is 2 and `second` is 5, so the payload is
  // the 2 characters from index 3 and the signed part is "aa.bb".
  const size_t first = assertion.find('.');
  const size_t second = first == std::string::npos ? first : assertion.find('.', first + 1);
  if (second == std::string::npos || assertion.find('.', second + 1) != std::string::npos) {
    return Fail("the assertion is not a compact JWS");
  }
  auto header_bytes = base::Base64Decode(assertion.substr(0, first), base::kRawUrlBase64);
  auto payload_bytes =
      base::Base64Decode(assertion.substr(first + 1, second - first - 1), base::kRawUrlBase64);
  auto signature = base::Base64Decode(assertion.substr(second + 1), base::kRawUrlBase64);
  if (!header_bytes || !payload_bytes || !signature) return Fail("the assertion is not base64url");
  // With exceptions turned off, malformed JSON gives a discarded value, which the is_object test
  // below refuses along with arrays and plain values.
  const json header = json::parse(header_bytes->begin(), header_bytes->end(), nullptr, false);
  const json claims = json::parse(payload_bytes->begin(), payload_bytes->end(), nullptr, false);
  if (!header.is_object() || !claims.is_object()) return Fail("the assertion is not JSON");

  base::Result<Algorithm> algorithm = AlgorithmOf(key);
  if (!algorithm) return std::unexpected(algorithm.error());
  if (header.value("alg", "") != algorithm->name) {
    return Fail("alg %q does not match the registered key (%s)", header.value("alg", ""),
                algorithm->name);
  }
  std::vector<uint8_t> sig = *signature;
  // Only ECDSA sets ec_size; RSA and Ed25519 signatures go to OpenSSL as they came.
  if (algorithm->ec_size > 0) {
    base::Result<std::vector<uint8_t>> der = DerSignature(sig, algorithm->ec_size);
    if (!der) return std::unexpected(der.error());
    sig = std::move(*der);
  }
  base::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // The signature covers the base64url text with its dot, not the decoded JSON.
  const std::string signed_part = assertion.substr(0, second);
  const bool valid =
      EVP_DigestVerifyInit(ctx.get(), nullptr, algorithm->md, nullptr, key.pkey()) == 1 &&
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                       reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size()) == 1;
  // A failed check leaves entries in the thread's OpenSSL error queue, where they could show up in
  // the message of some later, unrelated failure.
  base::ClearOpenSSLErrors();
  if (!valid) return Fail("the assertion's signature does not verify");

  const std::string id = client_id.String();
  if (claims.value("iss", "") != id || claims.value("sub", "") != id) {
    return Fail("iss and sub must be the registered client ID");
  }
  if (claims.value("aud", "") != audience) return Fail("aud must be %q", audience);
  if (!claims.contains("jti") || !claims["jti"].is_string() ||
      claims["jti"].get<std::string>().empty()) {
    return Fail("jti is missing");
  }
  if (!claims.contains("iat") || !claims["iat"].is_number_integer() || !claims.contains("exp") ||
      !claims["exp"].is_number_integer()) {
    return Fail("iat and exp must be whole seconds");
  }
  const int64_t iat = claims["iat"].get<int64_t>();
  const int64_t exp = claims["exp"].get<int64_t>();
  const int64_t seconds_now =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t skew = std::chrono::duration_cast<std::chrono::seconds>(kAllowedClockSkew).count();
  // With a skew of 300 seconds and the clock at 1000, an "iat" of 1300 passes and 1301 does not;
  // an "exp" of 700 passes and 699 does not.
  if (iat > seconds_now + skew) return Fail("the assertion is issued in the future");
  if (exp < seconds_now - skew) return Fail("the assertion has expired");
  // No skew applies here, since both times come from the same issuer: "iat" 1000 with "exp" 1060
  // passes, while 1061 or 1000 is refused.
  if (exp - iat > 60 || exp <= iat) return Fail("the assertion must live at most 60 seconds");
  return {};
}

}  // namespace morwick::fakes::kova
