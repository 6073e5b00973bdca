// Test helpers: keys and PKCS#10 requests made with OpenSSL directly.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/written_text.h"

namespace morwick::testing {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Accepts "P256", "P384", "ED25519" or "RSA" followed by the bit count. Another name leaves `key`
// null and throws.
inline PkeyPtr NewKey(const std::string& kind) {
  EVP_PKEY* key = nullptr;
  if (kind == "P256") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (kind == "P384") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  if (kind == "ED25519") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (kind.starts_with("RSA")) {
    // "RSA2048" gives 2048. The cast is needed because the function is variadic and reads the RSA
    // size as a `size_t`; a plain int would not be converted.
    key =
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(std::stoi(kind.substr(3))));
  }
  if (key == nullptr) throw std::runtime_error("key generation failed: " + kind);
  return PkeyPtr(key, EVP_PKEY_free);
}

inline std::string PublicKeyPem(EVP_PKEY* key) {
  return WrittenText([&](BIO* bio) { PEM_write_bio_PUBKEY(bio, key); });
}

// The defaults give a request with an empty subject and no extensions.
struct CsrSpec {
  // (field, value) in order, root-most first; values stored as UTF8String bytes.
  std::vector<std::pair<std::string, std::string>> subject = {};
  // OpenSSL's subjectAltName syntax: "DNS:a.test,IP:10.0.0.1,email:x@y,URI:spiffe://t".
  std::string sans = {};
  // The digest of the self-signature; nullptr for Ed25519.
  const EVP_MD* md = EVP_sha256();
  // Flip one bit of the signature.
  bool corrupt_signature = false;
};

// The signature covers the subject, extensions and public key, so all of these are set before
// signing, and the corruption comes after. The key is only borrowed.
inline std::string MakeCsrPem(EVP_PKEY* key, const CsrSpec& spec) {
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_version(req, 0);
  // Points into the request, so entries added here change it directly and the name is not freed
  // separately.
  X509_NAME* name = X509_REQ_get_subject_name(req);
  for (const auto& [field, value] : spec.subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  }
  if (!spec.sans.empty()) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, spec.sans.c_str());
    if (ext == nullptr) throw std::runtime_error("bad SAN spec: " + spec.sans);
    sk_X509_EXTENSION_push(exts, ext);
    X509_REQ_add_extensions(req, exts);
    // The request holds its own encoding of the extensions, so the stack is freed here, together
    // with the `ext` that was pushed onto it.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  X509_REQ_set_pubkey(req, key);
  // Ed25519 takes no separate digest and OpenSSL wants null for it, so `spec.md` is ignored for
  // such keys.
  const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : spec.md;
  if (X509_REQ_sign(req, key, md) <= 0) {
    throw std::runtime_error("CSR signing failed: " + std::to_string(ERR_get_error()));
  }
  if (spec.corrupt_signature) {
    const ASN1_BIT_STRING* sig = nullptr;
    X509_REQ_get0_signature(req, &sig, nullptr);
    // In an ECDSA signature with these curves, bytes 0 to 3 are the DER headers of the sequence
    // and its first integer. Byte 4 is the start of that integer's value, so the lengths stay
    // intact and only the number changes.
    const_cast<unsigned char*>(ASN1_STRING_get0_data(sig))[4] ^= 0x01;
  }
  std::string out = WrittenText([&](BIO* bio) { PEM_write_bio_X509_REQ(bio, req); });
  X509_REQ_free(req);
  return out;
}

// Replaces the bytes `from` by `to` (same length) inside the DER of a PEM
// request, to make requests that OpenSSL itself would not encode.
inline std::string PatchCsrPem(const std::string& pem, const std::string& from,
                               const std::string& to) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!PEM_read_bio(in, &name, &header, &data, &len)) throw std::runtime_error("not PEM");
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  size_t at = der.find(from);
  // Lengths must agree because DER stores the size ahead of the contents. Only the first match is
  // replaced, and the request is not signed again, so changing signed bytes leaves the old
  // signature over different content.
  if (at == std::string::npos || from.size() != to.size()) throw std::runtime_error("no match");
  der.replace(at, from.size(), to);
  std::string result = WrittenText([&](BIO* out) {
    PEM_write_bio(out, name, "", reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
  });
  // `name` is the PEM label reused by the write above, so these buffers are released only after
  // it.
  BIO_free(in);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return result;
}

}  // namespace morwick::testing
