/*
 * Checks the conversions between the raw byte forms of PKCS#11 and the DER and key objects that
 * OpenSSL uses. Signatures and DigestInfo prefixes are compared with what OpenSSL parses or
 * encodes itself. Public keys are generated in memory, taken apart into the attribute values a
 * token would return, and read back, so no token is needed. Malformed input has to be refused with
 * its exact error text.
 */
#include "keys/pkcs11_encoding.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "base/openssl.h"
#include "keys/digest.h"
#include "keys/in_memory_key.h"

namespace morwick::keys {
namespace {

// Takes ints so that hex literals can be listed without casts; each is cut to its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// r and s read back from the DER with OpenSSL, as big-endian byte strings of `width`.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> ParseSignature(
    const std::vector<uint8_t>& der, size_t width) {
  // d2i_ECDSA_SIG moves this pointer past what it has parsed. Finding it at the end of the buffer
  // proves that nothing follows the signature.
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
  EXPECT_TRUE(sig != nullptr);
  EXPECT_EQ(p, der.data() + der.size());
  // The expectation above does not stop the function. The empty pair avoids a null dereference and
  // makes the caller's comparisons fail as well.
  if (!sig) return {};
  std::vector<uint8_t> r(width), s(width);
  // DER drops leading zeros, so the number is padded on the left to `width` again; otherwise it
  // could not be compared with the fixed-size half.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), r.data(), static_cast<int>(width));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), s.data(), static_cast<int>(width));
  return {r, s};
}

TEST(PKCS11EncodingTest, ECDSASignatureHalvesBecomeDERIntegers) {
  // r with leading zero bytes, s with its top bit set (needs a sign byte in DER).
  std::vector<uint8_t> raw(64);
  // r begins 00 00 02, so its DER integer shrinks to 30 bytes. s begins with 0xff - 32 = 0xdf,
  // whose top bit is set, and grows to 33 bytes with a leading zero that keeps it positive.
  for (size_t i = 0; i < 32; ++i) raw[i] = i < 2 ? 0 : static_cast<uint8_t>(i);
  for (size_t i = 32; i < 64; ++i) raw[i] = static_cast<uint8_t>(0xff - i);
  auto der = EncodeECDSASignature(raw);
  ASSERT_TRUE(der.has_value()) << der.error().message();
  auto [r, s] = ParseSignature(*der, 32);
  EXPECT_EQ(r, std::vector<uint8_t>(raw.begin(), raw.begin() + 32));
  EXPECT_EQ(s, std::vector<uint8_t>(raw.begin() + 32, raw.end()));

  // An empty signature has no halves, and an odd length cannot be split into two equal ones; 131
  // is one byte short of a P-521 signature of 2 * 66.
  for (size_t size : {size_t{0}, size_t{63}, size_t{131}}) {
    auto bad = EncodeECDSASignature(std::vector<uint8_t>(size, 1));
    ASSERT_FALSE(bad.has_value()) << size;
    EXPECT_EQ(bad.error().message(), "DSA signature length is invalid from token");
  }
}

// Prefix and digest form the DigestInfo that OpenSSL itself encodes for the hash.
TEST(PKCS11EncodingTest, DigestInfoPrefixesMatchOpenSSL) {
  struct Case {
    Hash hash;
    size_t prefix_size;
  };
  // The sizes differ by the length of the hash's object identifier, 5 bytes for SHA-1 and 9 for
  // the SHA-2 family: 10 other bytes give 15 and 19.
  const Case cases[] = {{Hash::kSHA1, 15},
                        {Hash::kSHA224, 19},
                        {Hash::kSHA256, 19},
                        {Hash::kSHA384, 19},
                        {Hash::kSHA512, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(HashName(c.hash));
    auto prefix = DigestInfoPrefix(c.hash);
    ASSERT_EQ(prefix.size(), c.prefix_size);
    const std::vector<uint8_t> digest(HashSize(c.hash), 0xab);

    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> info(X509_SIG_new(), X509_SIG_free);
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* octets = nullptr;
    // Both pointers lead into `info`, which keeps ownership, so they are filled in place and not
    // freed.
    X509_SIG_getm(info.get(), &algorithm, &octets);
    // The explicit NULL parameter is part of the encoding; leaving it out would make the result
    // two bytes shorter than the prefix expects.
    X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_MD_get_type(HashMd(c.hash))), V_ASN1_NULL, nullptr);
    ASN1_OCTET_STRING_set(octets, digest.data(), static_cast<int>(digest.size()));
    unsigned char* der = nullptr;
    // Given a null `der`, OpenSSL allocates the buffer itself, and `owned` frees it.
    int len = i2d_X509_SIG(info.get(), &der);
    base::OpenSSLBytesPtr owned(der);
    std::vector<uint8_t> want(der, der + len);

    std::vector<uint8_t> got(prefix.begin(), prefix.end());
    got.insert(got.end(), digest.begin(), digest.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(DigestInfoPrefix(Hash::kNone).empty());
}

// Wraps a point as a token returns it. The single length byte is right only up to 127 bytes of
// content: a P-256 point of 65 fits, a P-521 point of 133 would not.
std::vector<uint8_t> OctetString(std::vector<uint8_t> content) {
  std::vector<uint8_t> der(content.size() + 2);
  der[0] = 0x04;
  der[1] = static_cast<uint8_t>(content.size());
  std::copy(content.begin(), content.end(), der.begin() + 2);
  return der;
}

// The buffer exceeds the largest point of the supported curves, 133 bytes for P-521, and is then
// cut to the length written.
std::vector<uint8_t> UncompressedPoint(const PublicKey& key) {
  std::vector<uint8_t> point(200);
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key.pkey(), "encoded-pub-key", point.data(), point.size(), &len);
  point.resize(len);
  return point;
}

TEST(PKCS11EncodingTest, ECPublicKeyFromToken) {
  auto key = GenerateECKey(Curve::kP256).value();
  const std::vector<uint8_t> point = UncompressedPoint(key->Public());
  ASSERT_EQ(point.size(), 65u);
  const auto params = CurveParams(Curve::kP256);
  const std::vector<uint8_t> p256(params.begin(), params.end());

  auto read = ECPublicKeyFromToken(p256, OctetString(point));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(read->Equal(key->Public()));

  std::vector<uint8_t> trailing = OctetString(point);
  trailing.push_back(0);
  std::vector<uint8_t> off_curve = point;
  // Changes the last byte of Y by one bit, so X is paired with a Y one off from the real one while
  // length and format stay right.
  off_curve[64] ^= 1;
  std::vector<uint8_t> compressed(point.begin(), point.begin() + 33);
  // The low bit of Y selects 0x02 or 0x03, which makes this a correct compressed form of the same
  // point. It is refused for its form alone.
  compressed[0] = 0x02 | (point[64] & 1);
  struct Case {
    std::string name;
    std::vector<uint8_t> params;
    std::vector<uint8_t> point;
    std::string error;
  };
  // Each case spoils one argument and keeps the other usable. For the P-384 parameters, the
  // 65-byte point is too short, since that curve needs 97.
  const Case cases[] = {
      {"no parameters", {}, OctetString(point), "missing ECC exponent value"},
      {"secp256k1", Bytes({0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x0a}), OctetString(point),
       "unsupported elliptic curve"},
      {"curve of another size",
       std::vector<uint8_t>(CurveParams(Curve::kP384).begin(), CurveParams(Curve::kP384).end()),
       OctetString(point), "failed to parse elliptic curve point"},
      {"trailing bytes", p256, trailing, "unexpected data found when parsing elliptic curve point"},
      {"not DER", p256, Bytes({0x30, 0x01}), "failed to parse elliptic curve point"},
      {"point off the curve", p256, OctetString(off_curve), "failed to parse elliptic curve point"},
      {"compressed point", p256, OctetString(compressed), "failed to parse elliptic curve point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = ECPublicKeyFromToken(c.params, c.point);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), c.error);
  }
}

TEST(PKCS11EncodingTest, RSAPublicKeyFromToken) {
  auto key = GenerateRSAKey(2048).value();
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key->pkey(), "n", &n);
  EVP_PKEY_get_bn_param(key->pkey(), "e", &e);
  // Takes ownership of the numbers OpenSSL allocated; `n` and `e` remain usable as plain pointers
  // below.
  base::BignumPtr n_owned(n), e_owned(e);
  std::vector<uint8_t> modulus(BN_num_bytes(n)), exponent(BN_num_bytes(e));
  BN_bn2bin(n, modulus.data());
  BN_bn2bin(e, exponent.data());

  // The exponent comes first. Both arguments are byte strings, so swapping them would still
  // compile.
  auto read = RSAPublicKeyFromToken(exponent, modulus);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(read->Equal(key->Public()));
  EXPECT_EQ(RSAPublicKeyFromToken({}, modulus).error().message(), "missing RSA exponent value");
  EXPECT_EQ(RSAPublicKeyFromToken(exponent, {}).error().message(), "missing RSA modulus value");
}

}  // namespace
}  // namespace morwick::keys
