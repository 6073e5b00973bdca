/*
 * Builds a PKCS#10 request in an OpenSSL X509_REQ and has a keys::Signer sign its encoded body.
 * OpenSSL holds the version, subject, public key and extensions; SignStructure then gets the
 * to-be-signed bytes with the algorithm and the signer, so OpenSSL needs no private key here. The
 * setters must run before the body is encoded, since a later change would not reach the signed
 * bytes.
 */
#include "pki/certificate_request.h"

#include <openssl/x509v3.h>

#include "base/format.h"
#include "base/openssl.h"
#include "pki/signature.h"

namespace morwick::pki {
namespace {

void FreeExtensions(STACK_OF(X509_EXTENSION) * s) {
  sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}
using ExtensionStack = base::OpenSSLPtr<STACK_OF(X509_EXTENSION), FreeExtensions>;

base::Status AddExtensions(X509_REQ* req, const std::vector<Extension>& extensions) {
  // An empty list leaves the request without an extensionRequest attribute.
  if (extensions.empty()) return base::Ok();
  ExtensionStack stack(sk_X509_EXTENSION_new_null());
  if (!stack) return base::Fail("%s", base::OpenSSLErrorText());
  for (const Extension& ext : extensions) {
    // The 1 limits OBJ_txt2obj to dotted numbers, so a name such as "basicConstraints" is refused.
    base::Asn1ObjectPtr oid(OBJ_txt2obj(ext.oid.c_str(), 1));
    base::Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
    if (!oid || !value ||
        ASN1_OCTET_STRING_set(value.get(), ext.value.data(), static_cast<int>(ext.value.size())) !=
            1) {
      return base::Fail("invalid extension %s: %s", ext.oid, base::OpenSSLErrorText());
    }
    // OpenSSL copies the identifier and the value, so `oid` and `value` can free theirs after each
    // pass.
    X509_EXTENSION* x =
        X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), ext.critical ? 1 : 0, value.get());
    // The stack owns `x` only once the push succeeds; until then it must be freed here.
    if (x == nullptr || sk_X509_EXTENSION_push(stack.get(), x) <= 0) {
      X509_EXTENSION_free(x);
      return base::Fail("%s", base::OpenSSLErrorText());
    }
  }
  if (X509_REQ_add_extensions(req, stack.get()) != 1)
    return base::Fail("%s", base::OpenSSLErrorText());
  return base::Ok();
}

}  // namespace

base::Result<std::vector<uint8_t>> CreateCertificateRequest(const CertificateRequestTemplate& tmpl,
                                                            const keys::Signer& signer) {
  const keys::PublicKey key = signer.Public();
  if (!key) return base::Fail("x509: certificate request without public key");
  base::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  auto name = BuildName(tmpl.subject);
  if (!name) return std::unexpected(name.error());
  if (X509_REQ_set_subject_name(req.get(), name->get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.pkey()) != 1) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  if (auto status = AddExtensions(req.get(), tmpl.extra_extensions); !status) {
    return std::unexpected(status.error());
  }
  unsigned char* info = nullptr;
  // With a null `info`, OpenSSL allocates the buffer; `owned` frees it after SignStructure has
  // read it.
  const int len = i2d_re_X509_REQ_tbs(req.get(), &info);
  if (len <= 0) return base::Fail("%s", base::OpenSSLErrorText());
  base::OpenSSLBytesPtr owned(info);
  return SignStructure(std::span<const uint8_t>(info, static_cast<size_t>(len)),
                       tmpl.signature_algorithm, signer);
}

}  // namespace morwick::pki
