/*
 * PEM input is a loop over DecodePem that hands each block's bytes to Certificate::FromDer, while
 * base64 input makes one call to the same parser.
 */
#include "pki/parse_certificate.h"

#include "base/base64.h"
#include "base/format.h"
#include "pki/pem.h"

namespace morwick::pki {

base::Result<std::vector<Certificate>> ParseCertificatePEM(std::string_view pem) {
  std::vector<Certificate> certificates;
  std::string_view rest = pem;
  // `rest` goes in by value and is also the output, so each pass starts just after the previous
  // block.
  while (auto block = DecodePem(rest, &rest)) {
    auto cert = Certificate::FromDer(block->bytes);
    if (!cert) return base::Fail("error parsing TLS certificate: %s", cert.error());
    certificates.push_back(std::move(*cert));
  }
  if (certificates.empty()) return base::Fail("failed to decode any certificate PEM block");
  return certificates;
}

base::Result<Certificate> ParseCertificateBase64DER(std::string_view text) {
  auto der = base::Base64Decode(text, base::kStdBase64);
  if (!der) return std::unexpected(der.error());
  return Certificate::FromDer(*der);
}

}  // namespace morwick::pki
