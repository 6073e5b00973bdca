// Small questions about keys and certificates.
#pragma once

#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "keys/public_key.h"
#include "pki/certificate.h"

namespace morwick::pki {

// Whether `key` is the certificate's public key: RSA and ECDSA keys by kind and
// value, Ed25519 keys by their bytes (constant-time comparison); false for a key of
// another kind. Error: "unrecognised Certificate public key type".
base::Result<bool> PublicKeyMatchesCertificate(const keys::PublicKey& key, const Certificate& cert);

// The smallest not-after of the present certificates and true; the zero time and
// false when there is none.
std::pair<base::TimePoint, bool> EarliestExpiration(const std::vector<Certificate>& certificates);

// not_before plus two thirds of the lifetime ((lifetime / 3) * 2 in nanoseconds).
base::TimePoint CalculateRenewalTime(base::TimePoint not_before, base::TimePoint not_after);

// RFC 3339 text of a time in UTC ("2026-01-02T15:04:05Z").
std::string FormatTime(base::TimePoint t);

}  // namespace morwick::pki
