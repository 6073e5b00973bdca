// Reading certificates from PEM text and base64 DER.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "pki/certificate.h"

namespace morwick::pki {

// Every PEM block, whatever its type label, parsed as a DER certificate, in order.
// Errors: "failed to decode any certificate PEM block",
// "error parsing TLS certificate: %s" (the first failure stops the read).
base::Result<std::vector<Certificate>> ParseCertificatePEM(std::string_view pem);

// Standard padded base64 of one DER certificate; decoder errors are returned unchanged.
base::Result<Certificate> ParseCertificateBase64DER(std::string_view text);

}  // namespace morwick::pki
