// Signing certificate templates with the signing bundle.
#pragma once

#include <vector>

#include "base/error.h"
#include "keys/public_key.h"
#include "keys/signer.h"
#include "pki/certificate.h"
#include "pki/template.h"

namespace morwick::pki {

// Signs `tmpl` under `ca_chain` (signing certificate first) with `ca_key`. The
// template is changed in place: it is marked not a CA and its not-after is clamped
// to the chain's earliest expiry. Returns the new certificate followed by the whole
// chain. Errors: "no CA certificates given to sign CSR template",
// "certificate lifetime is less than 30 seconds (%s until %s)", and those of
// SignCertificate.
base::Result<std::vector<Certificate>> SignCSRTemplate(const std::vector<Certificate>& ca_chain,
                                                       const keys::Signer& ca_key,
                                                       CertificateTemplate& tmpl);

// Creates the certificate of `tmpl` with `public_key`, issued by `issuer` and signed
// by `signer`, with the signature algorithm chosen from the issuer's public key.
// Errors: "error determining signature algorithm: %s", "unsupported CA key type: %T",
// "error creating x509 certificate: %s" (also when `signer` does not hold the
// issuer's key), "error decoding DER certificate bytes: %s".
base::Result<Certificate> SignCertificate(const CertificateTemplate& tmpl,
                                          const Certificate& issuer,
                                          const keys::PublicKey& public_key,
                                          const keys::Signer& signer);

}  // namespace morwick::pki
