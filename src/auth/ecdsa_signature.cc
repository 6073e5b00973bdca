/*
 * Converts ECDSA signatures between DER and fixed-length r||s, going through an OpenSSL ECDSA_SIG
 * in both directions. Neither function verifies a signature.
 */
#include "auth/ecdsa_signature.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "base/format.h"
#include "base/openssl.h"

namespace morwick::auth {
namespace {

using EcdsaSigPtr = base::OpenSSLPtr<ECDSA_SIG, ECDSA_SIG_free>;

}  // namespace

base::Result<std::vector<uint8_t>> EcdsaDerToRaw(std::span<const uint8_t> der,
                                                 size_t coordinate_size) {
  const unsigned char* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  // d2i advances `p` past what it parsed, so a pointer short of the end means trailing bytes,
  // which are refused.
  if (!sig || p != der.data() + der.size()) {
    base::ClearOpenSSLErrors();
    return base::Fail("invalid ECDSA signature encoding");
  }
  std::vector<uint8_t> raw(2 * coordinate_size);
  // BN_bn2binpad returns -1 when the number does not fit. With size 32, r fills bytes 0 to 31 and
  // s bytes 32 to 63.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), static_cast<int>(coordinate_size)) <
          0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + coordinate_size,
                   static_cast<int>(coordinate_size)) < 0) {
    base::ClearOpenSSLErrors();
    return base::Fail("ECDSA signature value too large");
  }
  return raw;
}

base::Result<std::vector<uint8_t>> EcdsaRawToDer(std::span<const uint8_t> raw) {
  const int half = static_cast<int>(raw.size() / 2);
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only on success, so they are freed on failure and
  // must not be freed after it.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return base::Fail("ECDSA signature conversion failed: %s", base::OpenSSLErrorText());
  }
  // A null `out` makes i2d allocate the buffer, which `owned` then frees.
  unsigned char* out = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &out);
  if (len <= 0)
    return base::Fail("ECDSA signature conversion failed: %s", base::OpenSSLErrorText());
  base::OpenSSLBytesPtr owned(out);
  return std::vector<uint8_t>(out, out + len);
}

}  // namespace morwick::auth
