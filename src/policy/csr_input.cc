/*
 * Turns a PEM certificate request into the input for policy enforcement. GetEnforceRequest decodes
 * the PEM block, has CsrParts parse it, reads the subject and alternative names, and checks the
 * self-signature before it attaches the public key. A failure at any step returns an error and no
 * request, so names collected before the failure are discarded.
 */
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/format.h"
#include "base/openssl.h"
#include "pki/name_reader.h"
#include "pki/parameters.h"
#include "pki/pem.h"
#include "pki/text.h"
#include "policy/csr_reader.h"
#include "policy/request.h"

namespace morwick::policy {
namespace {

// The length is passed explicitly so that a NUL byte inside the value does not cut the text short.
bool IA5(const ASN1_STRING* s, std::string* out) {
  *out = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  return pki::IsIA5String(*out);
}

// The alternative names of the request's subjectAltName extension, if any.
bool ReadAltNames(const CsrParts& csr, AltNames* names) {
  STACK_OF(X509_EXTENSION)* exts = csr.Extensions();
  if (exts == nullptr) return true;
  bool ok = true;
  const int index = X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1);
  if (index >= 0) {
    base::GeneralNamesPtr general(
        static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509v3_get_ext(exts, index))));
    ok = general != nullptr;
    // Testing `ok` here stops the loop at the first bad name. The bad entry may already be in
    // `names`, so the lists are usable only when the function returns true.
    for (int i = 0; ok && i < sk_GENERAL_NAME_num(general.get()); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(general.get(), i);
      std::string text;
      switch (gn->type) {
        case GEN_DNS:
          ok = IA5(gn->d.dNSName, &text);
          names->dns_names.push_back(text);
          break;
        case GEN_EMAIL:
          ok = IA5(gn->d.rfc822Name, &text);
          names->email_addresses.push_back(text);
          break;
        case GEN_URI:
          ok = IA5(gn->d.uniformResourceIdentifier, &text) && pki::IsUriReference(text);
          names->uris.push_back(text);
          break;
        case GEN_IPADD: {
          const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
          const unsigned char* bytes = ASN1_STRING_get0_data(ip);
          pki::IPAddress address{};
          if (ASN1_STRING_length(ip) == 16) {
            std::copy(bytes, bytes + 16, address.begin());
          } else if (ASN1_STRING_length(ip) == 4) {
            address[10] = address[11] = 0xff;
            std::copy(bytes, bytes + 4, address.begin() + 12);
          } else {
            ok = false;
          }
          names->ip_addresses.push_back(address);
          break;
        }
        // Other kinds of name, such as directory names, are skipped without failing the request.
        default:
          break;
      }
    }
  }
  // The stack belongs to this function, so failures inside the loop set `ok` instead of returning,
  // which would leak it.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return ok;
}

// Verifies the self-signature. MD2 and MD5 are refused as insecure; SHA-1 is accepted.
base::Status VerifySelfSignature(const CsrParts& csr) {
  // These algorithms are refused by identifier before the key is fetched, so their messages do not
  // depend on the key.
  switch (csr.SignatureNid()) {
    case NID_md2WithRSAEncryption:
      return base::Fail("x509: cannot verify signature: insecure algorithm MD2-RSA");
    case NID_md5WithRSAEncryption:
      return base::Fail("x509: cannot verify signature: insecure algorithm MD5-RSA");
    case NID_dsaWithSHA1:
    case NID_dsa_with_SHA256:
      return base::Fail("x509: cannot verify signature: algorithm unimplemented");
    default:
      break;
  }
  EVP_PKEY* key = csr.PublicKey();
  if (key == nullptr) return base::Fail("x509: cannot verify signature: algorithm unimplemented");
  if (csr.Verify(key)) return base::Ok();
  // A failed verification can leave entries in OpenSSL's per-thread error queue, where later calls
  // could mistake them for their own.
  base::ClearOpenSSLErrors();
  // The result is already a failure; the key type only selects the message.
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return base::Fail("crypto/rsa: verification error");
    case EVP_PKEY_EC:
      return base::Fail("x509: ECDSA verification failure");
    case EVP_PKEY_ED25519:
      return base::Fail("x509: Ed25519 verification failure");
    default:
      return base::Fail("x509: cannot verify signature: algorithm unimplemented");
  }
}

}  // namespace

base::Result<EnforceRequest> CSRInput::GetEnforceRequest() const {
  std::optional<pki::PemBlock> block = pki::DecodePem(csr_pem_bytes);
  if (!block) return base::Fail("no PEM block found in the specified CSR");

  const std::unique_ptr<CsrParts> csr = CsrParts::Read(block->bytes);
  EnforceRequest request{*this, {}, {}, {}};
  // Starting as a failure covers a request that did not parse: `subject` stays failed, and the
  // test below stops before it dereferences the null `csr`.
  base::Result<pki::Name> subject = base::Fail("no request");
  if (csr) subject = pki::ReadName(csr->Subject());
  if (!subject || !ReadAltNames(*csr, &request.alt_names)) {
    base::ClearOpenSSLErrors();
    return base::Fail("failed to decode CSR");
  }
  request.subject = std::move(*subject);
  if (base::Status s = VerifySelfSignature(*csr); !s) return base::Fail(s.error());

  // The signature check has already ruled out a null key. Both arguments are borrowed from `csr`,
  // which is destroyed on return; the encoded point is empty for Ed25519 keys and for requests
  // read through OpenSSL's own parser.
  request.public_key = keys::PublicKey::ShareWithEncoded(csr->PublicKey(), csr->EncodedPoint());
  return request;
}

}  // namespace morwick::policy
