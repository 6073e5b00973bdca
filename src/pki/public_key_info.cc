/*
 * Builds a SubjectPublicKeyInfo: a SEQUENCE of an AlgorithmIdentifier and a BIT STRING with the
 * key. EncodePublicKey picks a Raw function by algorithm, which fills a RawKey with a constant
 * identifier and the key bits, and then wraps both in DER. When a Raw function returns false, or
 * the algorithm has none, EncodeGeneric lets OpenSSL encode the key and finds the bits by walking
 * the result. Both paths set bits_offset so that the bits run to the end of the DER.
 */
#include "pki/public_key_info.h"

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "base/openssl.h"
#include "pki/der.h"

namespace morwick::pki {
namespace {

// DER AlgorithmIdentifiers of subject public keys.
constexpr uint8_t kRSAAlgorithm[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                     0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr uint8_t kEd25519Algorithm[] = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};
constexpr uint8_t kP256Algorithm[] = {0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                      0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a,
                                      0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr uint8_t kP384Algorithm[] = {0x30, 0x10, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                      0x02, 0x01, 0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kP521Algorithm[] = {0x30, 0x10, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                      0x02, 0x01, 0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};

// The subjectPublicKey bits and the AlgorithmIdentifier of `key`.
struct RawKey {
  // A view, so it must point at storage that outlives the RawKey, as the constant arrays do.
  std::span<const uint8_t> algorithm;
  std::vector<uint8_t> bits;
};

void AppendInteger(std::vector<uint8_t>& out, const BIGNUM* bn) {
  // BN_bn2bin writes exactly this many bytes, with no leading zeros: 65537 becomes 01 00 01.
  std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  AppendUnsignedInteger(out, bytes);
}

bool RawRSA(EVP_PKEY* pkey, RawKey* raw) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // Both pointers start as null and BN_free accepts null, so the clean-up below also works when
  // the first or second lookup fails.
  const bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  if (ok) {
    std::vector<uint8_t> content;
    AppendInteger(content, n);
    AppendInteger(content, e);
    // An RSA key's bits are themselves DER, a SEQUENCE of modulus and exponent in that order.
    AppendDer(raw->bits, 0x30, content);
    raw->algorithm = kRSAAlgorithm;
  }
  BN_free(n);
  BN_free(e);
  return ok;
}

bool RawEC(const keys::PublicKey& key, RawKey* raw) {
  switch (key.Curve()) {
    case keys::Curve::kP256:
      raw->algorithm = kP256Algorithm;
      break;
    case keys::Curve::kP384:
      raw->algorithm = kP384Algorithm;
      break;
    case keys::Curve::kP521:
      raw->algorithm = kP521Algorithm;
      break;
    default:
      // Not an error for the caller: a curve without a constant goes to the generic encoder.
      return false;
  }
  // Kept in a named variable because `point` is a view and must not outlive the key it comes from.
  const keys::PublicKey known = key.WithEncoded();
  const std::span<const uint8_t> point = known.KnownEncoded();
  if (point.empty() || point[0] != 0x04) return false;  // uncompressed points only
  raw->bits.assign(point.begin(), point.end());
  return true;
}

bool RawEd25519(EVP_PKEY* pkey, RawKey* raw) {
  size_t len = 0;
  // With a null buffer the call only reports the length; the second call writes the bytes and may
  // lower `len`, hence the second resize.
  if (EVP_PKEY_get_raw_public_key(pkey, nullptr, &len) != 1) return false;
  raw->bits.resize(len);
  if (EVP_PKEY_get_raw_public_key(pkey, raw->bits.data(), &len) != 1) return false;
  raw->bits.resize(len);
  raw->algorithm = kEd25519Algorithm;
  return true;
}

// The generic encoder's SubjectPublicKeyInfo; its key bits follow the header of the
// second element (a BIT STRING) and its unused-bits byte.
base::Result<EncodedPublicKey> EncodeGeneric(EVP_PKEY* pkey) {
  unsigned char* out = nullptr;
  const int len = i2d_PUBKEY(pkey, &out);
  if (len <= 0) return base::Fail("x509: unsupported public key: %s", base::OpenSSLErrorText());
  base::OpenSSLBytesPtr owned(out);
  // The bytes are copied into the vector, and `owned` frees OpenSSL's buffer on return.
  EncodedPublicKey encoded{std::vector<uint8_t>(out, out + len), 0};
  const unsigned char* p = encoded.der.data();
  const unsigned char* end = p + encoded.der.size();
  long length = 0;
  int tag = 0;
  int cls = 0;
  // ASN1_get_object moves `p` past a header only. That enters the outer SEQUENCE, while the
  // AlgorithmIdentifier's content has to be skipped by adding its length.
  ASN1_get_object(&p, &length, &tag, &cls, end - p);  // the outer SEQUENCE
  ASN1_get_object(&p, &length, &tag, &cls, end - p);  // the AlgorithmIdentifier
  p += length;
  ASN1_get_object(&p, &length, &tag, &cls, end - p);  // the BIT STRING
  // For an X25519 key the headers and identifier take 2 + 2 + 5 + 2 = 11 bytes, and the
  // unused-bits byte makes the offset 12.
  encoded.bits_offset = static_cast<size_t>(p - encoded.der.data()) + 1;
  base::ClearOpenSSLErrors();
  if (encoded.bits_offset > encoded.der.size()) {
    return base::Fail("x509: unsupported public key: malformed encoding");
  }
  return encoded;
}

}  // namespace

base::Result<EncodedPublicKey> EncodePublicKey(const keys::PublicKey& key) {
  if (!key) return base::Fail("x509: missing public key");
  RawKey raw;
  bool ok = false;
  switch (key.Algorithm()) {
    case keys::PublicKeyAlgorithm::kRSA:
      ok = RawRSA(key.pkey(), &raw);
      break;
    case keys::PublicKeyAlgorithm::kECDSA:
      ok = RawEC(key, &raw);
      break;
    case keys::PublicKeyAlgorithm::kEd25519:
      ok = RawEd25519(key.pkey(), &raw);
      break;
    default:
      break;
  }
  // Drops errors from a failed raw attempt, so that a message from EncodeGeneric describes its own
  // failure.
  base::ClearOpenSSLErrors();
  if (!ok) return EncodeGeneric(key.pkey());
  std::vector<uint8_t> content;
  content.reserve(raw.algorithm.size() + raw.bits.size() + 8);
  content.insert(content.end(), raw.algorithm.begin(), raw.algorithm.end());
  // The BIT STRING length counts the unused-bits byte: 32 key bytes give 33.
  AppendDerHeader(content, 0x03, raw.bits.size() + 1);
  content.push_back(0x00);  // no unused bits
  content.insert(content.end(), raw.bits.begin(), raw.bits.end());
  EncodedPublicKey encoded;
  AppendDer(encoded.der, 0x30, content);
  // The bits come last, so their offset follows from the sizes. For P-256 the DER has 91 bytes and
  // the point 65, which gives 26.
  encoded.bits_offset = encoded.der.size() - raw.bits.size();
  return encoded;
}

}  // namespace morwick::pki
