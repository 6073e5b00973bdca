// Reading and verifying the PKCS#7 (RFC 2315) signature of an EC2 instance identity
// document.
#pragma once

#include <openssl/pkcs7.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/openssl.h"
#include "pki/certificate.h"

namespace morwick::auth {

using Pkcs7Ptr = base::OpenSSLPtr<PKCS7, PKCS7_free>;

struct AwsSignedDocument {
  Pkcs7Ptr signature;
  // The signed content; empty when the signature carries none.
  std::string content;
};

// Decodes exactly one PEM block (its type label is not examined; text before it is
// skipped, nothing but its line end may follow it) holding BER-encoded SignedData.
// Errors: "failed to decode the PEM encoded PKCS#7 signature", "failed to parse the
// BER encoded PKCS#7 signature" (also for bytes after the SignedData and for any
// other PKCS#7 type).
base::Result<AwsSignedDocument> ReadAwsSignature(std::string_view document);

// Verifies `signature` over its own content with `certificates` alone: every signer
// is found among them by issuer and serial number (certificates carried in the
// message are never used, and no chain is built); signed attributes, when present,
// must hold the content's digest, and a signing time among them must lie within the
// signer certificate's validity; the signature must verify with that certificate's
// key. The error text is OpenSSL's reason.
base::Status VerifyAwsSignature(PKCS7& signature,
                                const std::vector<pki::Certificate>& certificates);

}  // namespace morwick::auth
