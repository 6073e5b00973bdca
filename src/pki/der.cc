#include "pki/der.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>

#include "base/format.h"
#include "base/openssl.h"

namespace morwick::pki {

base::Status CheckSingleDerElement(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return base::Fail("malformed DER");
  const unsigned char* p = der.data();
  long length = 0;
  int tag = 0;
  int cls = 0;
  const int ret = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(der.size()));
  if ((ret & 0x80) != 0 || ret == (V_ASN1_CONSTRUCTED | 1)) {
    base::ClearOpenSSLErrors();
    return base::Fail("malformed DER");
  }
  const size_t total = static_cast<size_t>(p - der.data()) + static_cast<size_t>(length);
  if (total > der.size()) return base::Fail("malformed DER");
  if (total < der.size()) return base::Fail("trailing data");
  return base::Ok();
}

std::vector<uint8_t> ChildTags(std::span<const uint8_t> der, size_t max) {
  std::vector<uint8_t> tags;
  if (der.size() < 2 || der[0] != 0x30 || der.size() > static_cast<size_t>(LONG_MAX)) return tags;
  const unsigned char* p = der.data();
  const unsigned char* end = der.data() + der.size();
  long length = 0;
  int tag = 0;
  int cls = 0;
  if ((ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80) != 0) {
    base::ClearOpenSSLErrors();
    return tags;
  }
  end = p + length;
  while (p < end && tags.size() < max) {
    const unsigned char* start = p;
    const int ret = ASN1_get_object(&p, &length, &tag, &cls, end - p);
    if ((ret & 0x80) != 0 || ret == (V_ASN1_CONSTRUCTED | 1)) {
      base::ClearOpenSSLErrors();
      break;
    }
    tags.push_back(*start);
    p += length;
  }
  return tags;
}

void AppendDerHeader(std::vector<uint8_t>& out, uint8_t tag, size_t length) {
  out.push_back(tag);
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  uint8_t bytes[sizeof(size_t)];
  int n = 0;
  for (size_t l = length; l > 0; l >>= 8) bytes[n++] = static_cast<uint8_t>(l);
  out.push_back(static_cast<uint8_t>(0x80 | n));
  while (n > 0) out.push_back(bytes[--n]);
}

base::Result<base::TimePoint> TimeFromAsn1(const ASN1_TIME* time) {
  struct tm tm {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    base::ClearOpenSSLErrors();
    return base::Fail("invalid time");
  }
  // A TimePoint counts nanoseconds in 64 bits (from September 1677 to April 2262). Times outside
  // are clamped to its ends rather than wrapped, so that a certificate valid until
  // 9999-12-31 (the usual "no expiry") stays valid instead of expiring in the past.
  using std::chrono::seconds;
  constexpr seconds kEarliest =
      std::chrono::ceil<seconds>(base::TimePoint::min().time_since_epoch());
  constexpr seconds kLatest =
      std::chrono::floor<seconds>(base::TimePoint::max().time_since_epoch());
  const seconds since_epoch(timegm(&tm));
  return base::TimePoint(std::clamp(since_epoch, kEarliest, kLatest));
}

}  // namespace morwick::pki
