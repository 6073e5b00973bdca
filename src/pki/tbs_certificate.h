// Encoding the to-be-signed part of a certificate from its template.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "keys/key_config.h"
#include "keys/public_key.h"
#include "pki/certificate.h"
#include "pki/template.h"

namespace morwick::pki {

// The DER TBSCertificate of `tmpl` carrying `public_key`, issued by `issuer` and to be
// signed with `algorithm`, with the extensions and criticality the template
// describes. The authority key identifier is left out when the subject is byte for
// byte the issuer's subject (a self-issued certificate).
// Errors: "x509: %q cannot be encoded as an IA5String" (alternative names, CRL URLs),
// "x509: %q is not valid UTF-8" (subject), those of EncodePublicKey.
base::Result<std::vector<uint8_t>> EncodeTBSCertificate(const CertificateTemplate& tmpl,
                                                        const Certificate& issuer,
                                                        const keys::PublicKey& public_key,
                                                        keys::X509SignatureAlgorithm algorithm);

}  // namespace morwick::pki
