// Go durations and ISO 8601 periods. The first byte picks the parser. A parsed
// value prints as text that parses to the same value; the arithmetic on periods
// fails cleanly instead of overflowing.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/duration.h"
#include "base/iso8601.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto text = morwick::fuzz::AsText(data + 1, size - 1);
  if (data[0] & 1) {
    auto d = morwick::base::ParseDuration(text);
    if (!d) return 0;
    auto again = morwick::base::ParseDuration(morwick::base::FormatDuration(*d));
    MORWICK_FUZZ_CHECK(again.has_value());
    MORWICK_FUZZ_CHECK(*again == *d);
    return 0;
  }
  auto period = morwick::base::ParseIso8601Duration(text);
  if (!period) return 0;
  auto again = morwick::base::ParseIso8601Duration(period->String());
  MORWICK_FUZZ_CHECK(again.has_value());
  MORWICK_FUZZ_CHECK(*again == *period);
  (void)morwick::base::NominalDuration(*period);
  const std::chrono::system_clock::time_point start(std::chrono::seconds(1700000000));
  if (auto end = morwick::base::ShiftTime(start, *period)) {
    MORWICK_FUZZ_CHECK(*end >= start);
  }
  return 0;
}
