/*
 * Answers separate questions that share no state: whether a key belongs to a certificate, when the
 * first of a list expires, when to renew, and how a time is written.
 */
#include "pki/helpers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <ctime>

#include "base/format.h"
#include "base/openssl.h"

namespace morwick::pki {
namespace {

// The first call, without a buffer, asks for the length and the second fills the buffer; if either
// fails the result is empty.
std::vector<uint8_t> RawPublicKey(EVP_PKEY* pkey) {
  size_t len = 0;
  if (EVP_PKEY_get_raw_public_key(pkey, nullptr, &len) != 1) return {};
  std::vector<uint8_t> out(len);
  if (EVP_PKEY_get_raw_public_key(pkey, out.data(), &len) != 1) return {};
  out.resize(len);
  return out;
}

}  // namespace

base::Result<bool> PublicKeyMatchesCertificate(const keys::PublicKey& key,
                                               const Certificate& cert) {
  const keys::PublicKey cert_key = cert.PublicKey();
  // The certificate's key picks the case, so the error concerns its kind and not that of `key`.
  switch (cert_key.Algorithm()) {
    case keys::PublicKeyAlgorithm::kRSA:
    case keys::PublicKeyAlgorithm::kECDSA:
      return key.Algorithm() == cert_key.Algorithm() && key.Equal(cert_key);
    case keys::PublicKeyAlgorithm::kEd25519: {
      if (key.Algorithm() != keys::PublicKeyAlgorithm::kEd25519) return false;
      const std::vector<uint8_t> a = RawPublicKey(key.pkey());
      const std::vector<uint8_t> b = RawPublicKey(cert_key.pkey());
      base::ClearOpenSSLErrors();
      // Two failed reads would give two empty vectors of equal size, hence the test of `a`.
      return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }
    default:
      return base::Fail("unrecognised Certificate public key type");
  }
}

std::pair<base::TimePoint, bool> EarliestExpiration(const std::vector<Certificate>& certificates) {
  base::TimePoint earliest;
  bool found = false;
  for (const Certificate& cert : certificates) {
    if (!cert) continue;
    // `found` marks the first present certificate, since the initial `earliest` is no real expiry.
    if (!found || cert.NotAfter() < earliest) earliest = cert.NotAfter();
    found = true;
  }
  return {earliest, found};
}

base::TimePoint CalculateRenewalTime(base::TimePoint not_before, base::TimePoint not_after) {
  const auto lifetime =
      std::chrono::duration_cast<std::chrono::nanoseconds>(not_after - not_before);
  // Dividing first keeps the product within the lifetime but drops the remainder: 100 ns gives 66,
  // while 90 days give 60.
  return not_before + (lifetime / 3) * 2;
}

std::string FormatTime(base::TimePoint t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace morwick::pki
