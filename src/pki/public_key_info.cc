#include "pki/public_key_info.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/openssl.h"
#include "pki/der.h"

namespace morwick::pki {
namespace {

void AppendInteger(std::vector<uint8_t>& out, const BIGNUM* bn) {
  std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  // DER INTEGERs are minimal two's complement: positive values whose top bit is set
  // get a leading zero byte; zero is one zero byte.
  if (bytes.empty() || (bytes[0] & 0x80) != 0) bytes.insert(bytes.begin(), 0x00);
  AppendDerHeader(out, 0x02, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The subjectPublicKey bytes and the algorithm parameters of `key`.
struct RawKey {
  int algorithm_nid = NID_undef;
  int parameter_type = V_ASN1_UNDEF;
  ASN1_OBJECT* parameter = nullptr;  // a static object for named curves
  std::vector<uint8_t> bits;
};

bool RawRSA(EVP_PKEY* pkey, RawKey* raw) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  if (ok) {
    std::vector<uint8_t> content;
    AppendInteger(content, n);
    AppendInteger(content, e);
    AppendDerHeader(raw->bits, 0x30, content.size());
    raw->bits.insert(raw->bits.end(), content.begin(), content.end());
    raw->algorithm_nid = NID_rsaEncryption;
    raw->parameter_type = V_ASN1_NULL;
  }
  BN_free(n);
  BN_free(e);
  return ok;
}

bool RawEC(const keys::PublicKey& key, RawKey* raw) {
  const int curve_nid = keys::CurveNid(key.Curve());
  if (curve_nid == NID_undef) return false;
  // Room for an uncompressed point of the largest curve (P-521: 1 + 2 * 66 bytes), so
  // that the point is encoded once.
  size_t len = 0;
  raw->bits.resize(1 + 2 * 66);
  if (EVP_PKEY_get_octet_string_param(key.pkey(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      raw->bits.data(), raw->bits.size(), &len) != 1 ||
      len == 0 || raw->bits[0] != 0x04) {  // uncompressed points only
    return false;
  }
  raw->bits.resize(len);
  raw->algorithm_nid = NID_X9_62_id_ecPublicKey;
  raw->parameter_type = V_ASN1_OBJECT;
  raw->parameter = OBJ_nid2obj(curve_nid);
  return raw->parameter != nullptr;
}

bool RawEd25519(EVP_PKEY* pkey, RawKey* raw) {
  size_t len = 0;
  if (EVP_PKEY_get_raw_public_key(pkey, nullptr, &len) != 1) return false;
  raw->bits.resize(len);
  if (EVP_PKEY_get_raw_public_key(pkey, raw->bits.data(), &len) != 1) return false;
  raw->bits.resize(len);
  raw->algorithm_nid = NID_ED25519;
  return true;
}

}  // namespace

base::Status SetCertificatePublicKey(X509* x509, const keys::PublicKey& key) {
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
  base::ClearOpenSSLErrors();
  if (!ok) {
    if (X509_set_pubkey(x509, key.pkey()) != 1) {
      return base::Fail("x509: unsupported public key: %s", base::OpenSSLErrorText());
    }
    return base::Ok();
  }
  auto* bits = static_cast<unsigned char*>(OPENSSL_malloc(raw.bits.size()));
  if (bits == nullptr) return base::Fail("x509: out of memory");
  std::memcpy(bits, raw.bits.data(), raw.bits.size());
  // On success the public-key structure owns `bits` (and the static curve object).
  if (X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x509), OBJ_nid2obj(raw.algorithm_nid),
                             raw.parameter_type, raw.parameter, bits,
                             static_cast<int>(raw.bits.size())) != 1) {
    OPENSSL_free(bits);
    return base::Fail("x509: %s", base::OpenSSLErrorText());
  }
  return base::Ok();
}

}  // namespace morwick::pki
