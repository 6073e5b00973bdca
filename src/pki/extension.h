// Encoding X.509 extensions (RFC 5280 section 4.1), shared by certificates and CRLs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morwick::pki {

// The DER of the identifier of the authority key identifier extension, 2.5.29.35.
inline constexpr uint8_t kAuthorityKeyIdOid[] = {0x06, 0x03, 0x55, 0x1d, 0x23};

// Appends Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue },
// with `oid` the DER of the identifier and `value` the DER of the value.
void AppendExtension(std::vector<uint8_t>& out, std::span<const uint8_t> oid, bool critical,
                     std::span<const uint8_t> value);

// The value of the authority key identifier extension naming `key_id`:
// SEQUENCE { keyIdentifier [0] IMPLICIT OCTET STRING }.
std::vector<uint8_t> AuthorityKeyIdValue(std::span<const uint8_t> key_id);

}  // namespace morwick::pki
