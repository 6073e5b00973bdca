#include "base/iso8601.h"

#include <time.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <optional>

#include "base/format.h"

namespace morwick::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

Error ParseFailure() { return Error("could not parse duration string"); }

// Reads the designators of one section ("YMWD" or "HMS"), in order, each
// optional, into the matching fields.
Status ParseSection(std::string_view& text, std::string_view designators, int64_t* const* fields) {
  size_t next = 0;  // index of the first designator still allowed
  while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == text.size()) return std::unexpected(ParseFailure());  // number without unit
    const size_t pos = designators.find(text[digits], next);
    if (pos == std::string_view::npos) return std::unexpected(ParseFailure());
    const std::string_view number = text.substr(0, digits);
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc::result_out_of_range) {
      return Fail("strconv.ParseInt: parsing %q: value out of range", number);
    }
    if (ec != std::errc() || ptr != number.data() + number.size()) {
      return std::unexpected(ParseFailure());
    }
    *fields[pos] = value;
    next = pos + 1;
    text.remove_prefix(digits + 1);
  }
  return {};
}

bool AddOverflows(int64_t a, int64_t b, int64_t* out) { return __builtin_add_overflow(a, b, out); }
bool MulOverflows(int64_t a, int64_t b, int64_t* out) { return __builtin_mul_overflow(a, b, out); }

// Sum of count * unit over the parts; false on overflow.
bool Total(std::initializer_list<std::pair<int64_t, int64_t>> parts, int64_t* out) {
  int64_t total = 0;
  for (const auto& [count, unit] : parts) {
    int64_t product = 0;
    if (MulOverflows(count, unit, &product) || AddOverflows(total, product, &total)) return false;
  }
  *out = total;
  return true;
}

// Days from 1970-01-01 to the proleptic Gregorian date; `month` is 1 to 12 and
// `day` may lie beyond the month's end (counted on into the next months).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The local time zone's offset from UTC at `t`, in seconds.
std::optional<int64_t> UtcOffsetAt(int64_t t) {
  const auto time = static_cast<time_t>(t);
  struct tm local {};
  if (localtime_r(&time, &local) == nullptr) return std::nullopt;
  return local.tm_gmtoff;
}

// The time whose local date and time of day is `local` (seconds since the epoch as if
// local time were UTC), starting from `offset`, when the local time zone keeps one
// offset for a day around it. Times near a change of offset (where a local time may
// be skipped or repeated) give nullopt: mktime decides those.
std::optional<int64_t> LocalToUtc(int64_t local, int64_t offset) {
  constexpr int64_t kDay = 24 * 3600;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int64_t t = local - offset;
    const std::optional<int64_t> actual = UtcOffsetAt(t);
    if (!actual) return std::nullopt;
    if (*actual != offset) {
      offset = *actual;
      continue;
    }
    if (UtcOffsetAt(t - kDay) != offset || UtcOffsetAt(t + kDay) != offset) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

}  // namespace

std::string Iso8601Duration::String() const {
  if (IsZero()) return "PT0S";
  std::string out = "P";
  auto part = [&out](int64_t v, char unit) {
    if (v != 0) out += std::to_string(v) + unit;
  };
  part(years, 'Y');
  part(months, 'M');
  part(weeks, 'W');
  part(days, 'D');
  if (hours != 0 || minutes != 0 || seconds != 0) out += 'T';
  part(hours, 'H');
  part(minutes, 'M');
  part(seconds, 'S');
  return out;
}

Result<Iso8601Duration> ParseIso8601Duration(std::string_view text) {
  if (text.empty() || text.front() != 'P') return std::unexpected(ParseFailure());
  text.remove_prefix(1);
  Iso8601Duration d;
  int64_t* const date_fields[] = {&d.years, &d.months, &d.weeks, &d.days};
  if (Status s = ParseSection(text, "YMWD", date_fields); !s) return std::unexpected(s.error());
  if (!text.empty() && text.front() == 'T') {
    text.remove_prefix(1);
    int64_t* const time_fields[] = {&d.hours, &d.minutes, &d.seconds};
    if (Status s = ParseSection(text, "HMS", time_fields); !s) return std::unexpected(s.error());
  }
  if (!text.empty()) return std::unexpected(ParseFailure());
  return d;
}

Result<std::chrono::system_clock::time_point> ShiftTime(std::chrono::system_clock::time_point t,
                                                        const Iso8601Duration& period) {
  using Clock = std::chrono::system_clock;
  const auto out_of_range = [] { return Fail("duration out of range"); };
  const int64_t since_epoch = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = since_epoch / 1'000'000'000;
  int64_t frac = since_epoch % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000, secs -= 1;
  if (period.HasDatepart()) {
    const time_t now = static_cast<time_t>(secs);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) return out_of_range();
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
    int64_t week_days = 0;
    if (AddOverflows(local.tm_year, period.years, &year) ||
        AddOverflows(local.tm_mon, period.months, &month) ||
        MulOverflows(period.weeks, 7, &week_days) || AddOverflows(local.tm_mday, week_days, &day) ||
        AddOverflows(day, period.days, &day) || year > INT_MAX || month > INT_MAX ||
        day > INT_MAX) {
      return out_of_range();
    }
    // mktime would do, but it checks the time-zone file on every call; the local
    // offset from localtime_r serves every time not next to a change of offset.
    const int64_t whole_years = month >= 0 ? month / 12 : -((11 - month) / 12);
    const int64_t days =
        DaysFromCivil(year + 1900 + whole_years, month - whole_years * 12 + 1, day);
    const int64_t time_of_day = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    if (std::optional<int64_t> moved =
            LocalToUtc(days * 24 * 3600 + time_of_day, local.tm_gmtoff)) {
      secs = *moved;
    } else {
      local.tm_year = static_cast<int>(year);
      local.tm_mon = static_cast<int>(month);
      local.tm_mday = static_cast<int>(day);
      local.tm_isdst = -1;
      errno = 0;
      const time_t mktime_result = mktime(&local);
      if (mktime_result == static_cast<time_t>(-1) && errno != 0) return out_of_range();
      secs = mktime_result;
    }
  }
  int64_t elapsed = 0;
  int64_t nanos = 0;
  if (!Total({{period.hours, 3600}, {period.minutes, 60}, {period.seconds, 1}}, &elapsed) ||
      AddOverflows(secs, elapsed, &secs) || MulOverflows(secs, 1'000'000'000, &nanos) ||
      AddOverflows(nanos, frac, &nanos)) {
    return out_of_range();
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(nanoseconds(nanos)));
}

Result<nanoseconds> NominalDuration(const Iso8601Duration& p) {
  constexpr int64_t kDay = 24 * 3600;
  int64_t secs = 0;
  int64_t nanos = 0;
  if (!Total({{p.years, 365 * kDay},
              {p.months, 30 * kDay},
              {p.weeks, 7 * kDay},
              {p.days, kDay},
              {p.hours, 3600},
              {p.minutes, 60},
              {p.seconds, 1}},
             &secs) ||
      MulOverflows(secs, 1'000'000'000, &nanos)) {
    return Fail("duration out of range");
  }
  return nanoseconds(nanos);
}

}  // namespace morwick::base
