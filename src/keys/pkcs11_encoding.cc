/*
 * Translates between the byte forms a PKCS#11 token works with and those OpenSSL and X.509 expect.
 * For signing, DigestInfoPrefix prepares the input of an RSA operation and EncodeECDSASignature
 * converts the output of an ECDSA one. For key generation, CurveParams names the curve to the
 * token, and the two FromToken functions rebuild a public key from attributes read back, both
 * ending in FromParams. The functions keep no state between calls.
 */
#include "keys/pkcs11_encoding.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include <algorithm>

#include "base/format.h"
#include "base/openssl.h"

namespace morwick::keys {
namespace {

// DigestInfo ::= SEQUENCE { AlgorithmIdentifier { OID, NULL }, OCTET STRING <digest> }
// up to the digest itself.
constexpr uint8_t kSHA1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t kSHA224Prefix[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
constexpr uint8_t kSHA256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t kSHA384Prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr uint8_t kSHA512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// DER OBJECT IDENTIFIERs of the curves.
constexpr uint8_t kP256Oid[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr uint8_t kP384Oid[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kP521Oid[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};

constexpr Curve kSupportedCurves[] = {Curve::kP256, Curve::kP384, Curve::kP521};

// Turns the collected parameters into an OpenSSL key. The builder holds pointers to the pushed
// numbers and strings and copies them only in OSSL_PARAM_BLD_to_param, so callers must keep those
// values alive until this returns. The parameters are freed on success and failure alike.
base::Result<PublicKey> FromParams(const char* type, OSSL_PARAM_BLD* builder) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  bool ok = params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  if (!ok) return base::Fail("%s", base::OpenSSLErrorText());
  return PublicKey(pkey);
}

}  // namespace

// The returned span points at a static array, so it stays valid for the life of the program. An
// empty span is how callers learn that the hash has no prefix.
std::span<const uint8_t> DigestInfoPrefix(Hash hash) {
  switch (hash) {
    case Hash::kSHA1:
      return kSHA1Prefix;
    case Hash::kSHA224:
      return kSHA224Prefix;
    case Hash::kSHA256:
      return kSHA256Prefix;
    case Hash::kSHA384:
      return kSHA384Prefix;
    case Hash::kSHA512:
      return kSHA512Prefix;
    case Hash::kNone:
      break;
  }
  return {};
}

// Splits the input in the middle: 64 bytes from a P-256 key give r in bytes 0-31 and s in bytes
// 32-63. The DER result varies in length, since an INTEGER drops leading zero bytes and gains one
// when its top bit is set.
base::Result<std::vector<uint8_t>> EncodeECDSASignature(std::span<const uint8_t> raw) {
  if (raw.empty() || raw.size() % 2 != 0) {
    return base::Fail("DSA signature length is invalid from token");
  }
  const size_t half = raw.size() / 2;
  BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On each failing path they
  // still belong to this function and are freed here; BN_free accepts null.
  if (r == nullptr || s == nullptr || !sig || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return base::Fail("failed to encode ECDSA signature: %s", base::OpenSSLErrorText());
  }
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer itself, which then has to be freed
  // through OpenSSL.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return base::Fail("failed to encode ECDSA signature: %s", base::OpenSSLErrorText());
  base::OpenSSLBytesPtr owned(der);
  return std::vector<uint8_t>(der, der + len);
}

std::span<const uint8_t> CurveParams(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return kP256Oid;
    case Curve::kP384:
      return kP384Oid;
    case Curve::kP521:
      return kP521Oid;
    case Curve::kNone:
      break;
  }
  return {};
}

base::Result<PublicKey> RSAPublicKeyFromToken(std::span<const uint8_t> exponent,
                                              std::span<const uint8_t> modulus) {
  if (exponent.empty()) return base::Fail("missing RSA exponent value");
  if (modulus.empty()) return base::Fail("missing RSA modulus value");
  base::BignumPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  base::BignumPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
  if (!e || !n || !builder ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return base::Fail("failed to build RSA public key: %s", base::OpenSSLErrorText());
  }
  auto key = FromParams("RSA", builder.get());
  if (!key) return base::Fail("failed to build RSA public key: %s", key.error());
  return key;
}

base::Result<PublicKey> ECPublicKeyFromToken(std::span<const uint8_t> params,
                                             std::span<const uint8_t> point) {
  if (params.empty()) return base::Fail("missing ECC exponent value");
  Curve curve = Curve::kNone;
  // Recognises a curve by comparing the whole encoding with the bytes CurveParams gives for it. A
  // token that describes the same curve in another form, such as explicit parameters, ends up as
  // unsupported.
  for (Curve c : kSupportedCurves) {
    if (std::ranges::equal(CurveParams(c), params)) curve = c;
  }
  if (curve == Curve::kNone) return base::Fail("unsupported elliptic curve");

  const unsigned char* cursor = point.data();
  base::Asn1OctetStringPtr octets(
      d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(point.size())));
  if (!octets) {
    base::ClearOpenSSLErrors();
    return base::Fail("failed to parse elliptic curve point");
  }
  // The decoder moves the cursor past what it consumed, so a cursor short of the end means bytes
  // follow the OCTET STRING.
  if (cursor != point.data() + point.size()) {
    return base::Fail("unexpected data found when parsing elliptic curve point");
  }
  // Rounds the field size up to whole bytes: 521 bits give (521 + 7) / 8 = 66, so a P-521 point
  // must have 1 + 2 * 66 = 133 bytes. The length is tested first, so the format byte is not read
  // from an empty string.
  const size_t field_bytes = (static_cast<size_t>(CurveBits(curve)) + 7) / 8;
  const unsigned char* encoded = ASN1_STRING_get0_data(octets.get());
  const size_t encoded_len = static_cast<size_t>(ASN1_STRING_length(octets.get()));
  if (encoded_len != 1 + 2 * field_bytes || encoded[0] != POINT_CONVERSION_UNCOMPRESSED) {
    return base::Fail("failed to parse elliptic curve point");
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
  // A named variable rather than a temporary, because the builder keeps only the pointer until
  // FromParams has run.
  const std::string group(OBJ_nid2sn(CurveNid(curve)));
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(),
                                      0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded,
                                       encoded_len) != 1) {
    return base::Fail("failed to parse elliptic curve point");
  }
  auto key = FromParams("EC", builder.get());
  if (!key) return base::Fail("failed to parse elliptic curve point");
  // The import decodes the point; check explicitly that it lies on the curve.
  base::EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    base::ClearOpenSSLErrors();
    return base::Fail("failed to parse elliptic curve point");
  }
  return key;
}

}  // namespace morwick::keys
