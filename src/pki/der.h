// Small DER helpers shared by the parsers and the signing code.
#pragma once

#include <openssl/asn1.h>

#include <cstdint>
#include <span>
#include <string_view>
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
// Appends the element `tag` with `content`.
void AppendDer(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> content);
// Appends the INTEGER of the non-negative big-endian `magnitude` (minimal: leading
// zero bytes dropped, a zero byte put in front of a set top bit; empty is zero).
void AppendUnsignedInteger(std::vector<uint8_t>& out, std::span<const uint8_t> magnitude);
// Appends the OBJECT IDENTIFIER of `dotted` ("1.3.6.1.5.5.7.3.1").
// REQUIRES: `dotted` has at least two arcs, the first 0, 1 or 2 (constants of ours).
void AppendOid(std::vector<uint8_t>& out, std::string_view dotted);
// Appends `t` (whole seconds, rounded down) as X.509 validity times are written:
// UTCTime for the years 1950 to 2049, GeneralizedTime otherwise.
void AppendTime(std::vector<uint8_t>& out, base::TimePoint t);

// The time of an ASN.1 UTCTime or GeneralizedTime; error "invalid time". Times
// beyond the range of base::TimePoint give its first or last whole second.
base::Result<base::TimePoint> TimeFromAsn1(const ASN1_TIME* time);

}  // namespace morwick::pki
