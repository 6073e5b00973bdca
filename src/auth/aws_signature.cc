/*
 * Parses a PEM-wrapped PKCS#7 signature and verifies it against a caller-supplied list of
 * certificates. ReadAwsSignature returns the parsed structure with a copy of its content, but
 * checks no signature. VerifyAwsSignature then matches the signers to the given certificates,
 * checks their signing times and verifies the signature itself. Content from the first step
 * therefore counts as authentic only after the second succeeds.
 */
#include "auth/aws_signature.h"

#include "base/format.h"
#include "pki/pem.h"

namespace morwick::auth {
namespace {

using X509StackPtr =
    std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) * s) { sk_X509_free(s); })>;

// Checks the signing time of every signer that has one against the validity of the
// signer's certificate (`signers` in signer-info order).
base::Status CheckSigningTimes(PKCS7& signature, STACK_OF(X509) * signers) {
  // Signer infos and `signers` are walked with the same index, so both must have the same order
  // and length.
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(&signature);
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, i);
    ASN1_TYPE* time = PKCS7_get_signed_attribute(info, NID_pkcs9_signingTime);
    // Signing time is an optional attribute; a signer without one is accepted here.
    if (time == nullptr) continue;
    const ASN1_TIME* at = nullptr;
    if (time->type == V_ASN1_UTCTIME) {
      at = time->value.utctime;
    } else if (time->type == V_ASN1_GENERALIZEDTIME) {
      at = time->value.generalizedtime;
    } else {
      return base::Fail("malformed signing time");
    }
    X509* certificate = sk_X509_value(signers, i);
    const int after_start = ASN1_TIME_compare(at, X509_get0_notBefore(certificate));
    const int before_end = ASN1_TIME_compare(at, X509_get0_notAfter(certificate));
    // ASN1_TIME_compare returns -2 on error. This must be tested before the sign checks, where -2
    // would pass for an early time.
    if (after_start == -2 || before_end == -2) {
      base::ClearOpenSSLErrors();
      return base::Fail("malformed signing time");
    }
    // Both bounds are inclusive: a signing time equal to notBefore or notAfter compares as 0 and
    // passes.
    if (after_start < 0 || before_end > 0) {
      return base::Fail("signing time is outside the signer certificate's validity");
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<AwsSignedDocument> ReadAwsSignature(std::string_view document) {
  std::string_view rest;
  std::optional<pki::PemBlock> block = pki::DecodePem(document, &rest);
  if (!block || !rest.empty()) {
    return base::Fail("failed to decode the PEM encoded PKCS#7 signature");
  }
  const unsigned char* p = block->bytes.data();
  const unsigned char* end = p + block->bytes.size();
  Pkcs7Ptr signature(d2i_PKCS7(nullptr, &p, static_cast<long>(block->bytes.size())));
  // d2i_PKCS7 moves `p` past what it parsed, so `p != end` detects trailing bytes.
  if (!signature || p != end || !PKCS7_type_is_signed(signature.get()) ||
      signature->d.sign == nullptr) {
    base::ClearOpenSSLErrors();
    return base::Fail("failed to parse the BER encoded PKCS#7 signature");
  }
  AwsSignedDocument out;
  PKCS7* contents = signature->d.sign->contents;
  // Missing or non-data content is no error here: `content` stays empty and the caller decides.
  if (contents != nullptr && PKCS7_type_is_data(contents) && contents->d.data != nullptr) {
    const ASN1_OCTET_STRING* data = contents->d.data;
    out.content.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
  }
  out.signature = std::move(signature);
  return out;
}

base::Status VerifyAwsSignature(PKCS7& signature,
                                const std::vector<pki::Certificate>& certificates) {
  // The stack borrows its certificates from `certificates`; its deleter frees the stack alone, not
  // the elements.
  X509StackPtr trusted(sk_X509_new_null());
  if (!trusted) return base::Fail("out of memory");
  for (const pki::Certificate& certificate : certificates) {
    if (certificate && certificate.x509() != nullptr &&
        sk_X509_push(trusted.get(), certificate.x509()) <= 0) {
      return base::Fail("out of memory");
    }
  }
  // Only the given certificates name signers, and none of them is checked against a
  // chain: the table is the trust.
  constexpr int kFlags = PKCS7_NOINTERN | PKCS7_NOVERIFY | PKCS7_NOCHAIN;
  // The signer stack borrows the certificates of `trusted`.
  X509StackPtr signers(PKCS7_get0_signers(&signature, trusted.get(), kFlags));
  // Fails when a signer has no match among the given certificates.
  if (!signers) return base::Fail("%s", base::OpenSSLErrorText());
  // PKCS7_NOVERIFY makes OpenSSL skip checking the signer certificates, validity dates included,
  // so the signing time is compared here. The time itself is authenticated only by the
  // PKCS7_verify call below, which covers the signed attributes.
  if (auto times = CheckSigningTimes(signature, signers.get()); !times) return times;
  // The null arguments are the certificate store, detached content and output: no chain is built
  // and the embedded content is what gets verified.
  if (PKCS7_verify(&signature, trusted.get(), nullptr, nullptr, nullptr, kFlags) != 1) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  return base::Ok();
}

}  // namespace morwick::auth
