#include "policy/csr_reader.h"

#include <openssl/asn1t.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/x509v3.h>

#include <string_view>
#include <utility>

namespace morwick::policy {
namespace {

// The ASN.1 shapes of X509_REQ, X509_REQ_INFO and X509_PUBKEY with the public key
// kept as its algorithm and bits instead of being decoded.
struct KeyInfo {
  X509_ALGOR* algorithm;
  ASN1_BIT_STRING* public_key;
};

struct RequestInfo {
  ASN1_ENCODING enc;  // the encoding as read, which the signature covers
  ASN1_INTEGER* version;
  ASN1_TYPE* subject;  // kept as its DER
  KeyInfo* key;
  STACK_OF(X509_ATTRIBUTE) * attributes;
};

struct Request {
  RequestInfo* info;
  X509_ALGOR* signature_algorithm;
  ASN1_BIT_STRING* signature;
};

ASN1_SEQUENCE(KeyInfo) =
    {
        ASN1_SIMPLE(KeyInfo, algorithm, X509_ALGOR),
        ASN1_SIMPLE(KeyInfo, public_key, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(KeyInfo)

        ASN1_SEQUENCE_enc(RequestInfo, enc, 0) =
            {
                ASN1_SIMPLE(RequestInfo, version, ASN1_INTEGER),
                ASN1_SIMPLE(RequestInfo, subject, ASN1_ANY),
                ASN1_SIMPLE(RequestInfo, key, KeyInfo),
                // Not optional in the standard, but absent in requests OpenSSL accepts.
                ASN1_IMP_SET_OF_OPT(RequestInfo, attributes, X509_ATTRIBUTE, 0),
} ASN1_SEQUENCE_END_enc(RequestInfo, RequestInfo)

                ASN1_SEQUENCE(Request) =
                    {
                        ASN1_SIMPLE(Request, info, RequestInfo),
                        ASN1_SIMPLE(Request, signature_algorithm, X509_ALGOR),
                        ASN1_SIMPLE(Request, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(Request)

                        struct RequestFree {
  void operator()(Request* r) const {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(r), ASN1_ITEM_rptr(Request));
  }
};
using RequestPtr = std::unique_ptr<Request, RequestFree>;

bool HasUnusedBits(const ASN1_BIT_STRING* bits) { return (bits->flags & 0x07) != 0; }

// A new key holding only the curve `name`; nullptr if it cannot be made.
EVP_PKEY* CurveKey(const char* name) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(name), 0),
      OSSL_PARAM_construct_end()};
  base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEY_PARAMETERS, params) != 1) {
    return nullptr;
  }
  return key;
}

// The key holding only the named curve `nid` (P-256, P-384 or P-521), made once and
// kept for the life of the process; nullptr for other curves. Setting up a curve costs
// more than verifying a signature with it, so request keys are copies of these, which
// share the curve's tables. Thread-safe.
EVP_PKEY* CurveKeyFor(int nid) {
  switch (nid) {
    case NID_X9_62_prime256v1: {
      static EVP_PKEY* const key = CurveKey("P-256");
      return key;
    }
    case NID_secp384r1: {
      static EVP_PKEY* const key = CurveKey("P-384");
      return key;
    }
    case NID_secp521r1: {
      static EVP_PKEY* const key = CurveKey("P-521");
      return key;
    }
    default:
      return nullptr;
  }
}

// The key of an ECDSA (named curve, uncompressed point) or Ed25519 public key, built
// from its bits; nullptr for any other key.
base::EvpPkeyPtr DirectKey(const KeyInfo& info) {
  const ASN1_OBJECT* oid = nullptr;
  int parameter_type = V_ASN1_UNDEF;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&oid, &parameter_type, &parameter, info.algorithm);
  if (HasUnusedBits(info.public_key)) return nullptr;
  const unsigned char* bits = ASN1_STRING_get0_data(info.public_key);
  const auto length = static_cast<size_t>(ASN1_STRING_length(info.public_key));
  switch (OBJ_obj2nid(oid)) {
    case NID_ED25519:
      if (parameter_type != V_ASN1_UNDEF) return nullptr;
      return base::EvpPkeyPtr(
          EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, bits, length));
    case NID_X9_62_id_ecPublicKey:
      break;
    default:
      return nullptr;
  }
  if (parameter_type != V_ASN1_OBJECT || length == 0 || bits[0] != 0x04) return nullptr;
  EVP_PKEY* curve = CurveKeyFor(OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)));
  if (curve == nullptr) return nullptr;
  // The copy shares the curve's tables; setting the point checks that it is on the curve.
  base::EvpPkeyPtr key(EVP_PKEY_dup(curve));
  if (!key || EVP_PKEY_set_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, bits,
                                              length) != 1) {
    return nullptr;
  }
  return key;
}

// A request read with the shapes above and its key built directly.
class DirectParts final : public CsrParts {
 public:
  DirectParts(RequestPtr request, base::EvpPkeyPtr key)
      : request_(std::move(request)), key_(std::move(key)) {}

  std::span<const uint8_t> Subject() const override {
    // ANY keeps a SEQUENCE as its whole encoding.
    const ASN1_TYPE* subject = request_->info->subject;
    if (subject->type != V_ASN1_SEQUENCE) return {};
    return std::span<const uint8_t>(
        ASN1_STRING_get0_data(subject->value.sequence),
        static_cast<size_t>(ASN1_STRING_length(subject->value.sequence)));
  }

  // As X509_REQ_get_extensions: the first extension request attribute (PKCS#9 or
  // Microsoft's), whose value must be a SEQUENCE of extensions.
  STACK_OF(X509_EXTENSION) * Extensions() const override {
    const STACK_OF(X509_ATTRIBUTE)* attributes = request_->info->attributes;
    const ASN1_TYPE* value = nullptr;
    for (int nid : {NID_ext_req, NID_ms_ext_req}) {
      const int index = X509at_get_attr_by_NID(attributes, nid, -1);
      if (index < 0) continue;
      value = X509_ATTRIBUTE_get0_type(X509at_get_attr(attributes, index), 0);
      break;
    }
    if (value == nullptr) return sk_X509_EXTENSION_new_null();
    if (value->type != V_ASN1_SEQUENCE) return nullptr;
    const unsigned char* p = value->value.sequence->data;
    return d2i_X509_EXTENSIONS(nullptr, &p, value->value.sequence->length);
  }

  int SignatureNid() const override {
    return OBJ_obj2nid(request_->signature_algorithm->algorithm);
  }

  EVP_PKEY* PublicKey() const override { return key_.get(); }

  std::span<const uint8_t> EncodedPoint() const override {
    if (EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_EC) return {};
    const ASN1_BIT_STRING* bits = request_->info->key->public_key;
    return std::span<const uint8_t>(ASN1_STRING_get0_data(bits),
                                    static_cast<size_t>(ASN1_STRING_length(bits)));
  }

  // As X509_REQ_verify: the signature algorithm names the digest and a key type
  // that `key` must have; the signature covers the request information as read.
  bool Verify(EVP_PKEY* key) const override {
    if (HasUnusedBits(request_->signature)) return false;
    int digest_nid = NID_undef;
    int key_nid = NID_undef;
    if (OBJ_find_sigid_algs(SignatureNid(), &digest_nid, &key_nid) != 1 ||
        EVP_PKEY_is_a(key, OBJ_nid2sn(key_nid)) != 1) {
      return false;
    }
    const char* digest = nullptr;
    if (digest_nid != NID_undef) {
      const EVP_MD* md = EVP_get_digestbynid(digest_nid);
      if (md == nullptr) return false;
      digest = EVP_MD_get0_name(md);
    }
    const ASN1_ENCODING& info = request_->info->enc;
    base::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    return ctx && info.enc != nullptr &&
           EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) ==
               1 &&
           EVP_DigestVerify(ctx.get(), ASN1_STRING_get0_data(request_->signature),
                            static_cast<size_t>(ASN1_STRING_length(request_->signature)), info.enc,
                            static_cast<size_t>(info.len)) == 1;
  }

  // The parts of `der` when it is a version 1 request with a key DirectKey builds.
  static std::unique_ptr<CsrParts> Read(std::span<const uint8_t> der) {
    const unsigned char* p = der.data();
    RequestPtr request(reinterpret_cast<Request*>(
        ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_rptr(Request))));
    if (!request || p != der.data() + der.size() || ASN1_INTEGER_get(request->info->version) != 0) {
      return nullptr;
    }
    base::EvpPkeyPtr key = DirectKey(*request->info->key);
    if (!key) return nullptr;
    return std::make_unique<DirectParts>(std::move(request), std::move(key));
  }

 private:
  RequestPtr request_;
  base::EvpPkeyPtr key_;
};

// A request read by OpenSSL.
class OpenSSLParts final : public CsrParts {
 public:
  explicit OpenSSLParts(base::X509ReqPtr request) : request_(std::move(request)) {}
  std::span<const uint8_t> Subject() const override {
    const unsigned char* der = nullptr;
    size_t length = 0;
    if (X509_NAME_get0_der(X509_REQ_get_subject_name(request_.get()), &der, &length) != 1) {
      return {};
    }
    return std::span<const uint8_t>(der, length);
  }
  STACK_OF(X509_EXTENSION) * Extensions() const override {
    return X509_REQ_get_extensions(request_.get());
  }
  int SignatureNid() const override { return X509_REQ_get_signature_nid(request_.get()); }
  EVP_PKEY* PublicKey() const override { return X509_REQ_get0_pubkey(request_.get()); }
  std::span<const uint8_t> EncodedPoint() const override { return {}; }
  bool Verify(EVP_PKEY* key) const override { return X509_REQ_verify(request_.get(), key) == 1; }

 private:
  base::X509ReqPtr request_;
};

}  // namespace

std::unique_ptr<CsrParts> CsrParts::Read(std::span<const uint8_t> der) {
  std::unique_ptr<CsrParts> parts = DirectParts::Read(der);
  if (!parts) {
    const unsigned char* p = der.data();
    base::X509ReqPtr request(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (request && p == der.data() + der.size()) {
      parts = std::make_unique<OpenSSLParts>(std::move(request));
    }
  }
  base::ClearOpenSSLErrors();
  return parts;
}

}  // namespace morwick::policy
