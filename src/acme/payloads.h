// The payloads of ACME requests (RFC 8555 section 7), read from the verified JWS
// payload object. Every refusal is a problem (malformed, rejectedIdentifier,
// unsupportedIdentifier, unsupportedContact, badCSR, badRevocationReason).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "acme/store.h"
#include "base/error.h"
#include "pki/crl_reason.h"

namespace morwick::acme {

// Most identifiers in one order.
inline constexpr size_t kMaxIdentifiers = 100;

// newOrder: the "identifiers" list, DNS names lower-cased and IP addresses in their
// standard text, duplicates dropped. "notBefore" and "notAfter" are refused (the
// policy decides the validity). DNS names are letters, digits, "-" and ".", at most
// 253 characters, with an optional leading "*." (a wildcard).
base::Result<std::vector<Identifier>> ParseOrderIdentifiers(const nlohmann::json& payload);

// newAccount and account update: the "contact" list of mailto: URLs (at most 10);
// empty when absent.
base::Result<std::vector<std::string>> ParseContacts(const nlohmann::json& payload);

// finalize: the DER bytes of "csr" (base64url without padding).
base::Result<std::vector<uint8_t>> ParseFinalizeCSR(const nlohmann::json& payload);

struct RevocationRequest {
  std::vector<uint8_t> certificate;  // DER, not yet parsed
  int reason = 0;                    // an RFC 5280 CRLReason code
};

// The reasons a revocation may give: unspecified, keyCompromise, cACompromise,
// affiliationChanged, superseded, cessationOfOperation, privilegeWithdrawn and
// aACompromise. Not certificateHold (a revocation here is final), nor removeFromCRL
// (delta CRLs only).
std::span<const pki::CRLReason> AcceptedRevocationReasons();

// revokeCert: the DER bytes of "certificate" (base64url without padding) and the
// optional "reason" (unspecified when absent); a reason outside
// AcceptedRevocationReasons is badRevocationReason.
base::Result<RevocationRequest> ParseRevocation(const nlohmann::json& payload);

}  // namespace morwick::acme
