/*
 * Parses and prints durations as Go texts over 64-bit nanoseconds. Parsing strips the sign, then
 * takes pairs of number and unit until the text is used up, adding each to an unsigned total that
 * is held to the signed maximum before the sign is put back. Printing works on the unsigned
 * magnitude, with a small unit below one second and hours, minutes and seconds from there on.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/format.h"

namespace morwick::base {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration %s", Quote(orig)); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass as well.
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Checked before multiplying, because whole * 10 + digit could wrap past 64 bits and look
      // small again.
      if (whole > (kMax - (text[i] - '0')) / 10) overflow = true;
      whole = overflow ? 0 : whole * 10 + (text[i] - '0');
      ++i;
    }
    if (overflow) return invalid();
    const bool had_whole = i > 0;
    // Fraction part, kept as a numerator over a power of ten.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      const size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Digits that no longer fit are skipped without changing scale, so frac / scale keeps its
        // value and only excess precision is lost.
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + (text[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) return invalid();
    text.remove_prefix(i);
    // Unit.
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !(text[u] >= '0' && text[u] <= '9')) ++u;
    if (u == 0) return Fail("time: missing unit in duration %s", Quote(orig));
    // The unit runs up to the next digit or point: "1h30m" splits into "h" and "m", while "1h 30m"
    // yields the unknown unit "h ".
    const std::string_view unit_text = text.substr(0, u);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_text) unit = &candidate;
    }
    if (unit == nullptr) {
      return Fail("time: unknown unit %s in duration %s", Quote(unit_text), Quote(orig));
    }
    text.remove_prefix(u);
    if (whole > kMax / unit->nanos) return invalid();
    uint64_t value = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, which adds half of 3600000000000 ns to the whole hour.
      // Parts of a nanosecond are cut off, so "1.5ns" gives 1 ns.
      value += static_cast<uint64_t>(static_cast<double>(frac) * (unit->nanos / scale));
      if (value > kMax) return invalid();
    }
    // Both summands are at most kMax, so the unsigned sum cannot wrap before the check.
    total += value;
    if (total > kMax) return invalid();
  }
  if (neg) return Duration(-static_cast<int64_t>(total));
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit the signed type.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Writes v/10^prec with trailing zeros of the fraction dropped.
  auto fraction = [](uint64_t v, int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const int digit = static_cast<int>(v % 10);
      // Digits come lowest first, so zeros are dropped until the first other digit: 1500000 with
      // prec 6 gives "1.5" and the whole part 1.
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) digits.insert(digits.begin(), '.');
    return std::make_pair(std::to_string(v) + digits, v);
  };
  std::string out;
  if (u < 1000000000) {
    // Sub-second values use a smaller unit.
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = fraction(u, 3).first + "\xC2\xB5s";
    } else {
      out = fraction(u, 6).first + "ms";
    }
  } else {
    auto [secs_text, whole_secs] = fraction(u, 9);
    // secs_text holds total seconds with fraction; split off minutes and hours.
    const uint64_t secs = whole_secs % 60;
    const uint64_t mins_total = whole_secs / 60;
    // For 90.5 s, secs_text is "90.5" and whole_secs 90; cutting two characters leaves ".5", which
    // joins the 30 remaining seconds to give "1m30.5s".
    const std::string frac_part = secs_text.substr(std::to_string(whole_secs).size());
    out = std::to_string(secs) + frac_part + "s";
    if (mins_total > 0) {
      out = std::to_string(mins_total % 60) + "m" + out;
      if (mins_total / 60 > 0) out = std::to_string(mins_total / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatDurationText(std::chrono::nanoseconds d) { return FormatDuration(d); }

}  // namespace morwick::base
