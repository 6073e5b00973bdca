/*
 * Compares formatted text, error wrapping and duration parsing with exact strings and values. The
 * formatter's results are computed while its table is built, and the loop only compares them. The
 * error test uses the same verbs to show that %w keeps the wrapped error findable, while %s keeps
 * just its text.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/duration.h"

namespace morwick::base {
namespace {

// An empty tag: the error is found again by this type, not by its message.
struct NotExist {};

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<std::string> names = {"a", "b"};
  // Quoting goes by UTF-8 character: é stays, the stray byte becomes \xff and the control
  // character U+0085 is escaped. A wrong number of arguments is reported inside the text instead
  // of failing the call.
  const Case cases[] = {
      {Sprintf("%q", "a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")"},
      {Sprintf("%q", "caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\xff\""},
      {Sprintf("%q", "\xc2\x85"), R"("\u0085")"},
      {Sprintf("%v", names), "[a b]"},
      {Sprintf("%q", names), R"(["a" "b"])"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%d and %d", 42, -7), "42 and -7"},
      {Sprintf("%05d|%-4d|%4d", 42, 1, 2), "00042|1   |   2"},
      {Sprintf("%x", std::vector<uint8_t>{0x0a, 0xff}), "0aff"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%T %T %T", std::string("x"), 1, names), "string int []string"},
      {Sprintf("%s", Error("boom")), "boom"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", std::chrono::minutes(90)), "1h30m0s"},
      {Sprintf("%d", std::chrono::seconds(2)), "2000000000"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorTest, WrapKeepsCauseInspectableButPrintDoesNot) {
  Error base_err = Error::WithKind("file missing", NotExist{});
  Error wrapped = Errorf("while reading: %w", base_err);
  Error printed = Errorf("while reading: %s", base_err);
  EXPECT_EQ(wrapped.message(), "while reading: file missing");
  EXPECT_EQ(printed.message(), "while reading: file missing");
  EXPECT_TRUE(wrapped.Is<NotExist>());
  // The search has to pass through two layers of %w to reach the kind.
  EXPECT_TRUE(Errorf("outer: %w", wrapped).Is<NotExist>());
  EXPECT_FALSE(printed.Is<NotExist>());
  EXPECT_TRUE(Errorf("x: %w", Canceled()).Is(Canceled()));
  // An error made from text alone does not match the cancellation error.
  EXPECT_FALSE(Error("context canceled").Is(Canceled()));
  Error joined = Join({Error("a"), base_err}, "; ");
  EXPECT_EQ(joined.message(), "a; file missing");
  EXPECT_TRUE(joined.Is<NotExist>());
}

TEST(DurationTest, ParseAndFormat) {
  struct Case {
    const char* text;
    int64_t nanos;
    const char* printed;
  };
  // Printing normalises: "1h0.5m" is 3600 s + 30 s = 3630 s and comes back as "1h0m30s", and "us"
  // comes back with the micro sign.
  const Case cases[] = {
      {"2160h", 2160LL * 3600 * 1000000000, "2160h0m0s"},
      {"1h30m", 5400LL * 1000000000, "1h30m0s"},
      {"1.5s", 1500000000, "1.5s"},
      {"-2m", -120LL * 1000000000, "-2m0s"},
      {"300ms", 300000000, "300ms"},
      {"1\xc2\xb5s", 1000, "1\xc2\xb5s"},
      {"1us", 1000, "1\xc2\xb5s"},
      {"1.5ms", 1500000, "1.5ms"},
      {"100ns", 100, "100ns"},
      {"0", 0, "0s"},
      {"+5s", 5000000000, "5s"},
      {".5s", 500000000, "500ms"},
      {"1h0.5m", 3630LL * 1000000000, "1h0m30s"},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.nanos) << c.text;
    EXPECT_EQ(FormatDuration(*d), c.printed) << c.text;
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  // 9999999999h is about 3.6e22 ns, beyond the int64 limit of about 9.2e18, so overflow reads as
  // an invalid duration. In "24h-" the hyphen counts as part of the unit.
  const Bad bad[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"h", R"(time: invalid duration "h")"},
      {"1.s.", R"(time: invalid duration "1.s.")"},
      {"9999999999h", R"(time: invalid duration "9999999999h")"},
      {"24h-", R"(time: unknown unit "h-" in duration "24h-")"},
  };
  for (const Bad& b : bad) {
    auto d = ParseDuration(b.text);
    ASSERT_FALSE(d.has_value()) << b.text;
    EXPECT_EQ(d.error().message(), b.message);
  }
}

}  // namespace
}  // namespace morwick::base
