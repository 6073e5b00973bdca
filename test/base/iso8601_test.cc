/*
 * Checks the parsing and printing of ISO 8601 durations and the shifting of times by them. Years
 * to days move the local calendar date, whereas hours and smaller units are added as elapsed time.
 * The shifting tests therefore depend on the process time zone, which their fixture sets and
 * afterwards restores.
 */
#include "base/iso8601.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace morwick::base {
namespace {

TEST(Iso8601DurationTest, Grammar) {
  struct Case {
    std::string text;
    Iso8601Duration want;
  };
  // A bare "P" or "PT" is a zero duration, and leading zeros are plain decimal. The last case
  // fills the struct by position, so it also depends on the order of its fields.
  for (const Case& c : {
           Case{"P", {}},
           Case{"PT", {}},
           Case{"P1DT", {.days = 1}},
           Case{"P10D", {.days = 10}},
           Case{"P1Y2M10DT2H30M", {.years = 1, .months = 2, .days = 10, .hours = 2, .minutes = 30}},
           Case{"P3W", {.weeks = 3}},
           Case{"PT12H", {.hours = 12}},
           Case{"PT90S", {.seconds = 90}},
           Case{"P0012M", {.months = 12}},
           Case{"P1Y2M3W4DT5H6M7S", {1, 2, 3, 4, 5, 6, 7}},
       }) {
    Result<Iso8601Duration> d = ParseIso8601Duration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // Units must be upper case, in descending order and not repeated, with date units before the T
  // and time units after it. Signs, fractions and surrounding spaces are refused.
  for (const std::string text :
       {"", "1D", "P1.5D", "PT5", "P5", "p1d", "P1d", "P-1D", "P+1D", "P1D1Y", "P1M1Y", "PT1S1H",
        "P1H", "PT1D", "P1DT1H ", " P1D", "P1Y1Y", "PTT", "P1DT1W"}) {
    Result<Iso8601Duration> d = ParseIso8601Duration(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().message(), "could not parse duration string") << text;
  }
  // Twenty nines exceed the int64 maximum of about 9.2e18, which gets its own error, distinct from
  // bad syntax.
  Result<Iso8601Duration> huge = ParseIso8601Duration("P99999999999999999999D");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
  EXPECT_EQ(ParseIso8601Duration("P1Y2M10DT2H30M")->String(), "P1Y2M10DT2H30M");
  EXPECT_EQ(ParseIso8601Duration("PT")->String(), "PT0S");
}

class ShiftTimeTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied at once, because setenv may invalidate the pointer from getenv. had_tz_ separates an
    // unset variable from an empty one.
    if (tz != nullptr) saved_tz_ = tz;
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // localtime_r is not required to read TZ again, so the change is applied here.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Builds the time in UTC whatever TZ says.
  static std::chrono::system_clock::time_point At(int y, int mo, int d, int h = 0) {
    using namespace std::chrono;
    return sys_days(year(y) / month(mo) / day(d)) + hours(h);
  }
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(ShiftTimeTest, CalendarThenElapsed) {
  using namespace std::chrono;
  struct Case {
    std::string period;
    system_clock::time_point from, want;
  };
  // A day past the end of the month rolls over: one month after 31 January is "31 February", which
  // is 3 March in 2023 and 2 March in the leap year 2024.
  for (const Case& c : {
           Case{"P1M", At(2023, 1, 31, 10), At(2023, 3, 3, 10)},
           Case{"P1M", At(2024, 1, 31, 10), At(2024, 3, 2, 10)},
           Case{"P1Y", At(2024, 2, 29), At(2025, 3, 1)},
           Case{"P1W2D", At(2024, 12, 28), At(2025, 1, 6)},
           Case{"PT36H", At(2024, 1, 1), At(2024, 1, 2, 12)},
           Case{"P1DT1H", At(2024, 1, 1), At(2024, 1, 2, 1)},
           Case{"P", At(2024, 1, 1), At(2024, 1, 1)},
       }) {
    Result<system_clock::time_point> got = ShiftTime(c.from, *ParseIso8601Duration(c.period));
    ASSERT_TRUE(got) << c.period;
    EXPECT_EQ(*got, c.want) << c.period;
  }
  Result<system_clock::time_point> kept =
      ShiftTime(At(2024, 1, 1) + milliseconds(250), {.days = 1});
  EXPECT_EQ(*kept, At(2024, 1, 2) + milliseconds(250));
  // A shift beyond the range must give an error, not a wrapped time.
  EXPECT_FALSE(ShiftTime(At(2024, 1, 1), {.years = INT64_MAX}));
  EXPECT_FALSE(ShiftTime(At(2024, 1, 1), {.seconds = INT64_MAX}));
}

// Calendar shifts give what mktime gives for the same local date, in zones with
// daylight saving time (whole and half hours), on both sides of its changes.
TEST_F(ShiftTimeTest, AgreesWithMktime) {
  using namespace std::chrono;
  const Iso8601Duration periods[] = {
      {.days = 1}, {.weeks = 2, .days = 3}, {.months = 1}, {.years = 1, .hours = 5}};
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
    setenv("TZ", zone, 1);
    tzset();
    const time_t start = system_clock::to_time_t(At(2024, 1, 1));
    const time_t end = system_clock::to_time_t(At(2025, 1, 1));
    // A step of 7 h 13 min moves through the times of day, so the samples are not tied to one
    // local hour.
    for (time_t t = start; t < end; t += 7 * 3600 + 13 * 60) {
      for (const Iso8601Duration& p : periods) {
        struct tm local {};
        ASSERT_NE(localtime_r(&t, &local), nullptr);
        local.tm_year += static_cast<int>(p.years);
        local.tm_mon += static_cast<int>(p.months);
        local.tm_mday += static_cast<int>(p.weeks * 7 + p.days);
        // Lets mktime decide whether daylight saving applies on the new date. The old flag would
        // be wrong when the shift crosses a change.
        local.tm_isdst = -1;
        const system_clock::time_point want =
            system_clock::from_time_t(mktime(&local)) + hours(p.hours);
        Result<system_clock::time_point> got = ShiftTime(system_clock::from_time_t(t), p);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want) << zone << " " << t << " " << p.String();
      }
    }
  }
}

TEST(NominalDurationTest, FixedLengthUnits) {
  using namespace std::chrono;
  // Years count as 365 days and months as 30: 403 days and one hour, or 9673 hours.
  EXPECT_EQ(*NominalDuration({.years = 1, .months = 1, .weeks = 1, .days = 1, .hours = 1}),
            hours(24 * (365 + 30 + 7 + 1) + 1));
  // 300 such years are about 9.46e18 ns, more than a signed 64-bit nanosecond count holds.
  EXPECT_FALSE(NominalDuration({.years = 300}));
}

}  // namespace
}  // namespace morwick::base
