// Certificate revocation lists (RFC 5280 section 5): version 2 CRLs signed through a
// keys::Signer, so that a key that never leaves its device signs them.
#pragma once

#include <cstdint>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "keys/signer.h"
#include "pki/certificate.h"
#include "pki/crl_reason.h"
#include "pki/serial_number.h"

namespace morwick::pki {

struct RevokedCertificate {
  CertificateSerial serial;
  base::TimePoint revoked;
  CRLReason reason = CRLReason::kUnspecified;
};

struct CRLTemplate {
  uint64_t number = 0;  // cRLNumber: grows with every CRL of the issuer
  base::TimePoint this_update;
  base::TimePoint next_update;
  std::vector<RevokedCertificate> revoked;  // in this order
};

// The DER of the CRL of `tmpl`, issued by `issuer` (its subject names the issuer, its
// subject key identifier, when it has one, is the authority key identifier) and signed
// by `signer` with the algorithm chosen from the issuer's key. The CRL extensions
// (authority key identifier, CRL number) are not critical; an entry carries a reason
// code extension unless its reason is unspecified, as RFC 5280 asks.
// Errors: those of SignatureAlgorithmForKey; "error creating CRL: %s" when the issuer's
// key usage leaves out cRLSign, `signer` does not hold the issuer's key, or the
// signature fails.
base::Result<std::vector<uint8_t>> SignCRL(const CRLTemplate& tmpl, const Certificate& issuer,
                                           const keys::Signer& signer);

}  // namespace morwick::pki
