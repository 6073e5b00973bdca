/*
 * Wraps an OpenSSL key in a reference-counted value that answers questions about its public half.
 * Copies share the EVP_PKEY and, where known, the encoded point. Algorithm() is the gate for Bits,
 * Curve and WithEncoded: an absent key reads as kUnknown, so they query OpenSSL only with a key
 * present.
 */
#include "keys/public_key.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include "base/openssl.h"

namespace morwick::keys {

PublicKey::PublicKey(EVP_PKEY* pkey) : pkey_(pkey, EVP_PKEY_free) {}

PublicKey PublicKey::Share(EVP_PKEY* pkey) {
  // The new reference is the one the constructor consumes; without it the last copy would free the
  // caller's own.
  if (pkey == nullptr || EVP_PKEY_up_ref(pkey) != 1) return PublicKey();
  return PublicKey(pkey);
}

PublicKey PublicKey::ShareWithEncoded(EVP_PKEY* pkey, std::span<const uint8_t> encoded) {
  PublicKey key = Share(pkey);
  if (key && !encoded.empty()) {
    key.encoded_ = std::make_shared<const std::vector<uint8_t>>(encoded.begin(), encoded.end());
  }
  return key;
}

PublicKey PublicKey::WithEncoded() const {
  if (encoded_ || Algorithm() != PublicKeyAlgorithm::kECDSA) return *this;
  // Room for an uncompressed point of the largest curve (P-521: 1 + 2 * 66 bytes).
  uint8_t point[1 + 2 * 66];
  size_t len = 0;
  // A point that does not fit makes the call fail, and the key comes back without an encoded
  // value, so callers must still handle an empty KnownEncoded().
  if (EVP_PKEY_get_octet_string_param(pkey_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                      sizeof(point), &len) != 1 ||
      len == 0) {
    base::ClearOpenSSLErrors();
    return *this;
  }
  PublicKey key = *this;
  key.encoded_ = std::make_shared<const std::vector<uint8_t>>(point, point + len);
  return key;
}

std::span<const uint8_t> PublicKey::KnownEncoded() const {
  return encoded_ ? std::span<const uint8_t>(*encoded_) : std::span<const uint8_t>();
}

PublicKeyAlgorithm PublicKey::Algorithm() const {
  if (!pkey_) return PublicKeyAlgorithm::kUnknown;
  switch (EVP_PKEY_get_base_id(pkey_.get())) {
    case EVP_PKEY_RSA:
      return PublicKeyAlgorithm::kRSA;
    case EVP_PKEY_DSA:
      return PublicKeyAlgorithm::kDSA;
    case EVP_PKEY_EC:
      return PublicKeyAlgorithm::kECDSA;
    case EVP_PKEY_ED25519:
      return PublicKeyAlgorithm::kEd25519;
    default:
      return PublicKeyAlgorithm::kUnknown;
  }
}

int PublicKey::Bits() const {
  switch (Algorithm()) {
    case PublicKeyAlgorithm::kRSA:
    case PublicKeyAlgorithm::kECDSA:
      return EVP_PKEY_get_bits(pkey_.get());
    default:
      return 0;
  }
}

keys::Curve PublicKey::Curve() const {
  if (Algorithm() != PublicKeyAlgorithm::kECDSA) return Curve::kNone;
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey_.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name),
                                     &len) != 1) {
    base::ClearOpenSSLErrors();
    return Curve::kNone;
  }
  int nid = OBJ_sn2nid(name);
  // The group name may be a short name such as "prime256v1" or a NIST name such as "P-256"; the
  // first lookup does not know the latter.
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return CurveFromNid(nid);
}

std::string PublicKey::TypeName() const {
  if (!pkey_) return "<nil>";
  const char* name = EVP_PKEY_get0_type_name(pkey_.get());
  return name ? name : "unknown";
}

bool PublicKey::Equal(const PublicKey& other) const {
  if (!pkey_ || !other.pkey_) return false;
  if (pkey_ == other.pkey_) return true;
  // EVP_PKEY_eq can also return negative values, for example for keys of different types, so only
  // 1 counts as equal. Errors it leaves are cleared so that a later OpenSSL check on this thread
  // does not pick them up.
  const bool equal = EVP_PKEY_eq(pkey_.get(), other.pkey_.get()) == 1;
  base::ClearOpenSSLErrors();
  return equal;
}

std::vector<uint8_t> PublicKey::Der() const {
  if (!pkey_) return {};
  unsigned char* out = nullptr;
  // With `out` null, i2d_PUBKEY allocates the buffer; `owned` frees it once the bytes are copied.
  const int len = i2d_PUBKEY(pkey_.get(), &out);
  if (len <= 0) {
    base::ClearOpenSSLErrors();
    return {};
  }
  base::OpenSSLBytesPtr owned(out);
  return std::vector<uint8_t>(out, out + len);
}

}  // namespace morwick::keys
