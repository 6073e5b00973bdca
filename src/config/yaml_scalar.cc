/*
 * Decides what type an unquoted YAML text has. ResolvePlainScalar tries null, boolean, integer and
 * float in that order and falls back to text, so an earlier reading wins where two would fit: "12"
 * also has a float's form but resolves to an integer. The parsers keep no state between calls and
 * accept a text only when the whole of it matches.
 */
#include "config/yaml_scalar.h"

#include <array>
#include <charconv>
#include <string>

namespace morwick::config {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNull(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// [-+]? ( \.[0-9]+ | [0-9]+ (\.[0-9]*)? ) ([eE][-+]?[0-9]+)?  or the .inf/.nan forms.
bool IsFloat(std::string_view t) {
  // Tested before the sign is removed, so "-.nan" is text while "-.inf" is a float.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && IsDigit(body[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++frac_digits;
  }
  // A digit is needed on at least one side of the dot: "1." and ".5" pass, "." does not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !dot) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == body.size();
}

}  // namespace

std::optional<bool> ParseYamlBool(std::string_view t) {
  static constexpr std::array<std::string_view, 11> kTrue = {
      "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 11> kFalse = {
      "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (std::string_view s : kTrue) {
    if (t == s) return true;
  }
  for (std::string_view s : kFalse) {
    if (t == s) return false;
  }
  return std::nullopt;
}

std::optional<YamlInt> ParseYamlInt(std::string_view t) {
  YamlInt out;
  // from_chars does not skip underscores, so they are dropped first; body points into this copy.
  std::string digits;
  for (char c : t) {
    if (c != '_') digits.push_back(c);
  }
  std::string_view body = digits;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    out.negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || !IsDigit(body[0])) return std::nullopt;
  int base = 10;
  // "0x1F" leaves "1F" in base 16, which is 31, and "017" leaves "17" in base 8, which is 15; a
  // lone "0" stays decimal.
  if (body.size() > 1 && body[0] == '0') {
    if (body[1] == 'x' || body[1] == 'X') {
      base = 16, body.remove_prefix(2);
    } else if (body[1] == 'b' || body[1] == 'B') {
      base = 2, body.remove_prefix(2);
    } else if (body[1] == 'o' || body[1] == 'O') {
      base = 8, body.remove_prefix(2);
    } else {
      base = 8, body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
  }
  const char* end = body.data() + body.size();
  auto [ptr, ec] = std::from_chars(body.data(), end, out.magnitude, base);
  // ec reports a value above 64 bits or no digit at all, ptr a leftover as in "12ab".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (out.negative && out.magnitude == 0) out.negative = false;
  return out;
}

ScalarKind ResolvePlainScalar(std::string_view t) {
  if (IsNull(t)) return ScalarKind::kNull;
  // Asks whether a boolean was read, not which one: "no" gives an optional that holds false.
  if (ParseYamlBool(t)) return ScalarKind::kBool;
  // An integer form whose value does not fit in 64 bits is still a number.
  if (ParseYamlInt(t)) return ScalarKind::kInt;
  if (IsFloat(t)) return ScalarKind::kFloat;
  // Digit runs with underscores that overflow 64 bits end up here, since IsFloat accepts no
  // underscore. t[0] exists because IsNull has taken the empty text.
  bool all_digits = !t.empty();
  for (size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0; i < t.size(); ++i) {
    if (!IsDigit(t[i]) && t[i] != '_') all_digits = false;
  }
  if (all_digits && t.size() > ((t[0] == '-' || t[0] == '+') ? 1u : 0u)) return ScalarKind::kInt;
  return ScalarKind::kString;
}

}  // namespace morwick::config
