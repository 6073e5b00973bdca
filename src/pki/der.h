// Small DER helpers shared by the parsers and the signing code.
#pragma once

#include <openssl/asn1.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace morwick::pki {

// Checks that `der` is exactly one definite-length DER element.
// Errors: "malformed DER", "trailing data".
base::Status CheckSingleDerElement(std::span<const uint8_t> der);

// The tags of the first `max` elements inside the outer SEQUENCE of `der` (fewer
// when it has fewer); empty when `der` is not a SEQUENCE.
std::vector<uint8_t> ChildTags(std::span<const uint8_t> der, size_t max);

// Appends a DER tag and length header for `length` content bytes.
void AppendDerHeader(std::vector<uint8_t>& out, uint8_t tag, size_t length);

// The time of an ASN.1 UTCTime or GeneralizedTime; error "invalid time". Times
// beyond the range of base::TimePoint give its first or last whole second.
base::Result<base::TimePoint> TimeFromAsn1(const ASN1_TIME* time);

}  // namespace morwick::pki
