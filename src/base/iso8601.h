// ISO 8601 durations of the form PnYnMnWnDTnHnMnS, as written in policy
// validity periods ("P10D", "P1Y2M10DT2H30M", "PT12H").
//
// Grammar: "P", then optionally, in this order, a number followed by "Y", "M",
// "W", "D"; then optionally "T" followed, in this order and each optional, by a
// number and "H", "M", "S". A number is one or more decimal digits (no sign,
// no fraction). "P" and "PT" alone are valid zero periods. Designators are
// upper case only.
//
// One parser serves both the checks of policy definitions and the computation
// of certificate lifetimes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morwick::base {

// A parsed period: seven non-negative counts, kept apart because years and
// months have no fixed length. Value type; safe to copy and share.
struct Iso8601Duration {
  int64_t years = 0;
  int64_t months = 0;
  int64_t weeks = 0;
  int64_t days = 0;
  int64_t hours = 0;
  int64_t minutes = 0;
  int64_t seconds = 0;

  bool IsZero() const { return *this == Iso8601Duration{}; }
  // Whether the calendar part (years, months, weeks, days) is non-zero.
  bool HasDatepart() const { return years != 0 || months != 0 || weeks != 0 || days != 0; }

  // Canonical text: "P" then every non-zero part; "PT0S" for the zero period.
  std::string String() const;

  friend bool operator==(const Iso8601Duration&, const Iso8601Duration&) = default;
};

// Parses `text`. Errors: "could not parse duration string" when the text does
// not follow the grammar; `strconv.ParseInt: parsing "<digits>": value out of
// range` when a number does not fit in a signed 64-bit integer.
Result<Iso8601Duration> ParseIso8601Duration(std::string_view text);

// Shifts `t` by `period`: when the calendar part is non-zero, the date moves by
// that many years, months and (weeks * 7 + days) days by calendar arithmetic in
// the local time zone, normalising overflow (31 January plus one month is
// 3 March, or 2 March in a leap year), keeping the time of day; then hours,
// minutes and seconds are added as elapsed time. Fails with "duration out of
// range" when the result cannot be represented.
Result<std::chrono::system_clock::time_point> ShiftTime(std::chrono::system_clock::time_point t,
                                                        const Iso8601Duration& period);

// The period as elapsed time counting a year as 365 days, a month as 30 days,
// a week as 7 days and a day as 24 hours. Fails with "duration out of range"
// when the total does not fit in nanoseconds of a signed 64-bit integer.
Result<std::chrono::nanoseconds> NominalDuration(const Iso8601Duration& period);

}  // namespace morwick::base
