/*
 * Converts between JSON Web Keys and OpenSSL keys in both directions. ParseJWKSet limits and
 * parses the document and hands each array element to ParseJWK, which picks a reader by "kty"; the
 * RSA and EC readers collect OpenSSL parameters and build the key through FromData, while Ed25519
 * keys are made from their raw bytes. PublicJWK goes the other way, writing numbers through
 * BignumParam in the lengths that the readers accept. Failures are returned as errors, and the
 * first one ends the read.
 */
#include "auth/jwk.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/openssl.h"
#include "base/strict_json.h"

namespace morwick::auth {
namespace {

using json = nlohmann::json;
using ParamBldPtr = base::OpenSSLPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = base::OpenSSLPtr<OSSL_PARAM, OSSL_PARAM_free>;

// Cleanses secret bytes when the last JSONWebKey copy lets go of them.
struct SecretDeleter {
  // ParseJWK creates the vector as a non-const object, so casting the const away to overwrite it
  // is well defined. The wipe must come before the delete, and it uses OPENSSL_cleanse because a
  // compiler may drop a plain memset of memory that is about to be freed.
  void operator()(const std::vector<uint8_t>* secret) const {
    auto* bytes = const_cast<std::vector<uint8_t>*>(secret);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    delete bytes;
  }
};

// An absent member gives an empty string, so callers cannot tell it from one that is present but
// empty. A member of another type, JSON null included, is an error.
base::Result<std::string> OptionalString(const json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end()) return std::string();
  if (!it->is_string()) return base::Fail("missing or invalid %q", name);
  return it->get<std::string>();
}

// A required base64url member; `size` > 0 demands that exact decoded length.
base::Result<std::vector<uint8_t>> Bytes(const json& jwk, const char* name, size_t size = 0) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return base::Fail("missing or invalid %q", name);
  auto bytes = base::Base64Decode(it->get_ref<const std::string&>(), base::kRawUrlBase64);
  // An empty value is refused even when no size is asked for, so a "k" that decodes to zero bytes
  // is an error.
  if (!bytes || bytes->empty() || (size != 0 && bytes->size() != size)) {
    return base::Fail("missing or invalid %q", name);
  }
  return bytes;
}

// Turns the parameters collected in `bld` into a public key of the OpenSSL type `type`. The
// caller's numbers and buffers must still be alive here, because the builder only points to them
// until OSSL_PARAM_BLD_to_param copies their data.
base::Result<keys::PublicKey> FromData(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return base::Fail("invalid %s key: %s", type, base::OpenSSLErrorText());
  }
  return keys::PublicKey(pkey);
}

base::Result<keys::PublicKey> RSAKey(const json& jwk) {
  auto n = Bytes(jwk, "n");
  if (!n) return base::Fail(n.error());
  auto e = Bytes(jwk, "e");
  if (!e) return base::Fail(e.error());
  base::BignumPtr bn_n(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
  base::BignumPtr bn_e(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
  // A modulus is odd, and so is an exponent above 1: anything else is no RSA key
  // (and an exponent of 0 would not even write back).
  if (bn_n && bn_e && (!BN_is_odd(bn_n.get()) || !BN_is_odd(bn_e.get()) || BN_is_one(bn_e.get()))) {
    // The reason is fixed text because no OpenSSL call has failed at this point, so there is no
    // library error to quote.
    return base::Fail("invalid RSA key: %s", "even modulus or exponent, or exponent 1");
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // A failed BN_bin2bn skips the parity test above and is reported here, with OpenSSL's own error
  // text.
  if (!bn_n || !bn_e || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return base::Fail("invalid RSA key: %s", base::OpenSSLErrorText());
  }
  return FromData("RSA", bld.get());
}

base::Result<keys::PublicKey> ECKey(const json& jwk) {
  auto crv = OptionalString(jwk, "crv");
  if (!crv) return base::Fail(crv.error());
  keys::Curve curve = keys::Curve::kNone;
  // An absent "crv" arrives as an empty string, matches no name and ends as an unsupported curve.
  for (keys::Curve c : {keys::Curve::kP256, keys::Curve::kP384, keys::Curve::kP521}) {
    if (*crv == keys::CurveName(c)) curve = c;
  }
  if (curve == keys::Curve::kNone) return base::Fail("unsupported curve %q", *crv);
  // Rounds the bits up to whole bytes: 32 for P-256, and (521 + 7) / 8 = 66 for P-521.
  const size_t size = (keys::CurveBits(curve) + 7) / 8;
  auto x = Bytes(jwk, "x", size);
  if (!x) return base::Fail(x.error());
  auto y = Bytes(jwk, "y", size);
  if (!y) return base::Fail(y.error());
  // 0x04 marks an uncompressed point, x followed by y: 1 + 32 + 32 = 65 bytes for P-256. The
  // halves are told apart by position alone, which is why both coordinates must have the exact
  // length.
  std::vector<uint8_t> point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  const std::string group(keys::CurveName(curve));
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return base::Fail("invalid EC key: %s", base::OpenSSLErrorText());
  }
  return FromData("EC", bld.get());
}

base::Result<keys::PublicKey> OKPKey(const json& jwk) {
  auto crv = OptionalString(jwk, "crv");
  if (!crv) return base::Fail(crv.error());
  if (*crv != "Ed25519") return base::Fail("unsupported curve %q", *crv);
  auto x = Bytes(jwk, "x", 32);
  if (!x) return base::Fail(x.error());
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x->data(), x->size());
  if (pkey == nullptr) return base::Fail("invalid OKP key: %s", base::OpenSSLErrorText());
  return keys::PublicKey(pkey);
}

std::string Encode(std::span<const uint8_t> bytes) {
  return base::Base64Encode(bytes, base::kRawUrlBase64);
}

// A big-endian BIGNUM parameter of `key`, left-padded to `size` bytes when size > 0.
base::Result<std::string> BignumParam(const keys::PublicKey& key, const char* name,
                                      size_t size = 0) {
  // Given a null pointer, EVP_PKEY_get_bn_param allocates the number, so it is owned here and goes
  // straight into `bn` once the call succeeds.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.pkey(), name, &raw) != 1) {
    return base::Fail("reading %s: %s", name, base::OpenSSLErrorText());
  }
  base::BignumPtr bn(raw);
  // Without a size the shortest form is written: the exponent 65537 takes 3 bytes and encodes as
  // "AQAB". With a size, leading zeros are kept, so a P-256 coordinate that would fit in 31 bytes
  // still comes out as the 32 that ECKey demands.
  std::vector<uint8_t> bytes(size != 0 ? size : static_cast<size_t>(BN_num_bytes(bn.get())));
  if (BN_bn2binpad(bn.get(), bytes.data(), static_cast<int>(bytes.size())) < 0) {
    return base::Fail("reading %s: value too large", name);
  }
  return Encode(bytes);
}

}  // namespace

// The span points into the shared vector, so it is valid only while some copy of the key is alive.
std::span<const uint8_t> JSONWebKey::secret() const {
  if (!secret_) return {};
  return *secret_;
}

base::Result<JSONWebKey> ParseJWK(const json& jwk) {
  if (!jwk.is_object()) return base::Fail("missing or invalid %q", "kty");
  JSONWebKey key;
  auto kty = OptionalString(jwk, "kty");
  if (!kty) return base::Fail(kty.error());
  key.key_type_ = std::move(*kty);
  // These members are stored as found; neither "alg" nor "use" is compared with the key type here.
  for (auto [name, field] : {std::pair{"kid", &key.key_id_}, std::pair{"alg", &key.algorithm_},
                             std::pair{"use", &key.use_}}) {
    auto value = OptionalString(jwk, name);
    if (!value) return base::Fail(value.error());
    *field = std::move(*value);
  }
  base::Result<keys::PublicKey> public_key;
  if (key.key_type_ == "RSA") {
    public_key = RSAKey(jwk);
  } else if (key.key_type_ == "EC") {
    public_key = ECKey(jwk);
  } else if (key.key_type_ == "OKP") {
    public_key = OKPKey(jwk);
  } else if (key.key_type_ == "oct") {
    auto k = Bytes(jwk, "k");
    if (!k) return base::Fail(k.error());
    key.secret_ = std::shared_ptr<const std::vector<uint8_t>>(
        new std::vector<uint8_t>(std::move(*k)), SecretDeleter{});
    // Returning here leaves public_key_ and verifier_ unset, so verifier() is null for an "oct"
    // key.
    return key;
  } else {
    return base::Fail("unsupported key type %q", key.key_type_);
  }
  if (!public_key) return base::Fail(public_key.error());
  key.public_key_ = std::move(*public_key);
  // Must follow the assignment of public_key_, from which the verifier gets its key. Copies of the
  // JSONWebKey share this one verifier and so reuse the contexts it prepares.
  key.verifier_ = std::make_shared<const JWSVerifier>(key.public_key_);
  return key;
}

base::Result<std::vector<JSONWebKey>> ParseJWKSet(std::string_view document) {
  // Tested before parsing, so an oversized document costs no parsing work. A document of exactly
  // kMaxJWKSetSize bytes is still read.
  if (document.size() > kMaxJWKSetSize) {
    return base::Fail("JWK Set of %d bytes exceeds the limit of %d bytes",
                      static_cast<int64_t>(document.size()), static_cast<int64_t>(kMaxJWKSetSize));
  }
  auto parsed = base::ParseStrictJSON(document);
  if (!parsed) return base::Fail("invalid JWK Set: %w", parsed.error());
  if (!parsed->is_object()) return base::Fail("JWK Set has no \"keys\" array");
  auto keys_it = parsed->find("keys");
  if (keys_it == parsed->end() || !keys_it->is_array()) {
    return base::Fail("JWK Set has no \"keys\" array");
  }
  std::vector<JSONWebKey> keys;
  keys.reserve(keys_it->size());
  for (size_t i = 0; i < keys_it->size(); ++i) {
    auto key = ParseJWK((*keys_it)[i]);
    // One bad key discards those already read: when the third fails, the error starts with "key
    // 2:". An empty array is not an error and gives an empty set.
    if (!key) return base::Fail("key %d: %w", static_cast<int64_t>(i), key.error());
    keys.push_back(std::move(*key));
  }
  return keys;
}

base::Result<json> PublicJWK(const keys::PublicKey& key, std::string_view key_id,
                             std::string_view algorithm, std::string_view use) {
  json jwk = json::object();
  // A null key becomes kUnknown without being asked for its type, and the last branch then reports
  // it as "none".
  const keys::PublicKeyAlgorithm kind = key ? key.Algorithm() : keys::PublicKeyAlgorithm::kUnknown;
  if (kind == keys::PublicKeyAlgorithm::kRSA) {
    auto n = BignumParam(key, OSSL_PKEY_PARAM_RSA_N);
    auto e = BignumParam(key, OSSL_PKEY_PARAM_RSA_E);
    if (!n) return base::Fail(n.error());
    if (!e) return base::Fail(e.error());
    jwk = {{"kty", "RSA"}, {"n", *n}, {"e", *e}};
  } else if (kind == keys::PublicKeyAlgorithm::kECDSA && key.Curve() != keys::Curve::kNone) {
    const size_t size = (keys::CurveBits(key.Curve()) + 7) / 8;
    auto x = BignumParam(key, OSSL_PKEY_PARAM_EC_PUB_X, size);
    auto y = BignumParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, size);
    if (!x) return base::Fail(x.error());
    if (!y) return base::Fail(y.error());
    jwk = {{"kty", "EC"}, {"crv", keys::CurveName(key.Curve())}, {"x", *x}, {"y", *y}};
  } else if (kind == keys::PublicKeyAlgorithm::kEd25519) {
    std::vector<uint8_t> x(32);
    size_t len = x.size();
    // `len` goes in as the buffer size and comes back as the bytes written, so a key of any length
    // but 32 is refused.
    if (EVP_PKEY_get_raw_public_key(key.pkey(), x.data(), &len) != 1 || len != x.size()) {
      return base::Fail("reading Ed25519 key: %s", base::OpenSSLErrorText());
    }
    jwk = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", Encode(x)}};
  } else {
    return base::Fail("unsupported key type %s", key ? key.TypeName() : "none");
  }
  // Must come after the branches above, since each of them replaces the whole object.
  if (!key_id.empty()) jwk["kid"] = key_id;
  if (!algorithm.empty()) jwk["alg"] = algorithm;
  if (!use.empty()) jwk["use"] = use;
  return jwk;
}

}  // namespace morwick::auth
