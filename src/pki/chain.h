// Signing-chain checks and ordering. A chain lists the certificate nearest the
// leaf first and the root last.
#pragma once

#include <vector>

#include "base/error.h"
#include "pki/certificate.h"

namespace morwick::pki {

// True when `parent` is acceptable as an issuer of `cert` (a version 3 parent
// carries basic constraints with CA set; a parent with a key-usage extension allows
// certificate signing) and cert's signature verifies under parent's public key.
bool VerifiesAgainst(const Certificate& cert, const Certificate& parent);

// True when the certificate verifies against itself (checked once per certificate).
bool IsSelfSigned(const Certificate& cert);

// Checks a signing bundle's chain (signing certificate first). Errors:
// "certificate chain contains nil certificate",
// "certificate chain contains certificate without Raw set", "certificate chain is empty",
// "certificate chain is too long, must be less than 1000 certificates", and
// "invalid chain: CA certificate(s) in chain are invalid: %s" with every problem found.
base::Status ValidateCertificateChain(const std::vector<Certificate>& chain);

// Removes repeats and puts certificates into issuing order (leaf first). Same input
// errors as ValidateCertificateChain; a set that branches or holds an unrelated
// certificate gives "certificate chain is malformed or broken".
base::Result<std::vector<Certificate>> DeduplicateAndOrderCertificateChain(
    const std::vector<Certificate>& certificates);

}  // namespace morwick::pki
