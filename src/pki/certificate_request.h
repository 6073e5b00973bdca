// Creating PKCS#10 certificate signing requests with any keys::Signer, including
// keys that never leave a PKCS#11 device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "keys/key_config.h"
#include "keys/signer.h"
#include "pki/name.h"

namespace morwick::pki {

// An extension requested through the extensionRequest attribute.
struct Extension {
  std::string oid;  // dotted form, such as "2.5.29.19"
  bool critical = false;
  std::vector<uint8_t> value;  // the DER of the extension value
};

struct CertificateRequestTemplate {
  Name subject;
  std::vector<Extension> extra_extensions;  // in this order
  keys::X509SignatureAlgorithm signature_algorithm = keys::X509SignatureAlgorithm::kSHA256WithRSA;
};

// The DER of a request for `signer`'s public key, signed by `signer`.
base::Result<std::vector<uint8_t>> CreateCertificateRequest(const CertificateRequestTemplate& tmpl,
                                                            const keys::Signer& signer);

}  // namespace morwick::pki
