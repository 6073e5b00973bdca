/*
 * Reads DER headers, writes DER elements and converts times between base::TimePoint and ASN.1. The
 * reading side uses ASN1_get_object and clears the OpenSSL error queue when it fails. The writing
 * side appends to the caller's vector, and its elements all get their header from AppendDerHeader,
 * so a nested structure is made by filling an inner vector and wrapping it with AppendDer.
 */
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
  // Moves `p` past the header. Bit 0x80 in the result reports an error, and V_ASN1_CONSTRUCTED | 1
  // marks an indefinite length, which DER forbids.
  const int ret = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(der.size()));
  if ((ret & 0x80) != 0 || ret == (V_ASN1_CONSTRUCTED | 1)) {
    base::ClearOpenSSLErrors();
    return base::Fail("malformed DER");
  }
  // Header plus content: 30 03 02 01 05 gives 2 + 3 = 5, and a sixth byte would be trailing data.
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
  // Narrows the range to the content of the SEQUENCE, so that bytes after it are not taken for
  // children.
  end = p + length;
  while (p < end && tags.size() < max) {
    const unsigned char* start = p;
    const int ret = ASN1_get_object(&p, &length, &tag, &cls, end - p);
    // An unreadable child ends the scan, and the tags found before it are still returned.
    if ((ret & 0x80) != 0 || ret == (V_ASN1_CONSTRUCTED | 1)) {
      base::ClearOpenSSLErrors();
      break;
    }
    // Stores the raw identifier octet, with its class and constructed bits; the content is then
    // skipped, not descended into.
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
  // Collects the length bytes lowest first, to be written out in reverse: 300 is 0x12c, which
  // gives 82 01 2c.
  for (size_t l = length; l > 0; l >>= 8) bytes[n++] = static_cast<uint8_t>(l);
  out.push_back(static_cast<uint8_t>(0x80 | n));
  while (n > 0) out.push_back(bytes[--n]);
}

void AppendDer(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> content) {
  AppendDerHeader(out, tag, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

void AppendUnsignedInteger(std::vector<uint8_t>& out, std::span<const uint8_t> magnitude) {
  while (!magnitude.empty() && magnitude.front() == 0) magnitude = magnitude.subspan(1);
  // A set top bit would make the INTEGER negative, so 0x80 becomes 02 02 00 80. Zero has no
  // magnitude bytes left and becomes 02 01 00.
  const bool pad = magnitude.empty() || (magnitude.front() & 0x80) != 0;
  AppendDerHeader(out, 0x02, magnitude.size() + (pad ? 1 : 0));
  if (pad) out.push_back(0x00);
  out.insert(out.end(), magnitude.begin(), magnitude.end());
}

void AppendOid(std::vector<uint8_t>& out, std::string_view dotted) {
  std::vector<uint64_t> arcs;
  uint64_t arc = 0;
  for (const char c : dotted) {
    if (c == '.') {
      arcs.push_back(arc);
      arc = 0;
    } else {
      arc = arc * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  // The last arc has no dot after it and is still pending when the loop ends.
  arcs.push_back(arc);
  std::vector<uint8_t> content;
  // Starts at 1 because that pass covers arcs 0 and 1 together: 1.3 gives 1 * 40 + 3 = 43, or
  // 0x2b.
  for (size_t i = 1; i < arcs.size(); ++i) {
    // The first two arcs share one subidentifier.
    const uint64_t value = i == 1 ? arcs[0] * 40 + arcs[1] : arcs[i];
    uint8_t groups[10];
    int n = 0;
    // Splits the value into 7-bit groups, lowest first, ten at most for 64 bits; `n == 0` gives a
    // zero arc its one group. All but the last byte written carry 0x80, so 311 becomes 82 37.
    for (uint64_t v = value; n == 0 || v > 0; v >>= 7) groups[n++] = static_cast<uint8_t>(v & 0x7f);
    while (n > 1) content.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
    content.push_back(groups[0]);
  }
  AppendDer(out, 0x06, content);
}

void AppendTime(std::vector<uint8_t>& out, base::TimePoint t) {
  using namespace std::chrono;
  // Rounding down instead of towards zero keeps the time of day non-negative before 1970: half a
  // second before the epoch becomes 23:59:59 of the previous day.
  const auto seconds_since_epoch = floor<seconds>(t.time_since_epoch());
  const auto day = floor<days>(seconds_since_epoch);
  const year_month_day date{sys_days(day)};
  const hh_mm_ss<seconds> time(seconds_since_epoch - day);
  const int year = static_cast<int>(date.year());
  const bool utc = year >= 1950 && year < 2050;
  // The longest text is 15 characters: a four-digit year, five two-digit fields and the Z.
  char text[16];
  // Fills the field from its right end and pads with zeros, so 7 in width 2 is "07".
  auto put = [&text](int at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
      text[at + i] = static_cast<char>('0' + value % 10);
  };
  int at = 0;
  put(at, utc ? year % 100 : year, utc ? 2 : 4);
  at += utc ? 2 : 4;
  for (const int part :
       {static_cast<int>(static_cast<unsigned>(date.month())),
        static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(time.hours().count()),
        static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count())}) {
    put(at, part, 2);
    at += 2;
  }
  text[at++] = 'Z';
  AppendDer(
      out, utc ? 0x17 : 0x18,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(at)));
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
  // timegm reads the fields as UTC, whatever the local time zone. The clamp compares whole
  // seconds, before the conversion to nanoseconds could overflow.
  const seconds since_epoch(timegm(&tm));
  return base::TimePoint(std::clamp(since_epoch, kEarliest, kLatest));
}

}  // namespace morwick::pki
