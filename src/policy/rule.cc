/*
 * Evaluates one configured property against the values a request gives for it. The constructor
 * lower-cases the allowed values and compiles those that begin with ^ as regular expressions;
 * requested values are lower-cased only for comparison and are returned in their own case. The
 * rule's type decides what is done with them. The outcome is an error, a list of values, or
 * nothing, which the enforcer treats as dropping the values.
 */
#include "policy/rule.h"

#include <re2/re2.h>

#include <clocale>
#include <cwctype>

#include "base/format.h"
#include "base/utf8.h"

namespace morwick::policy {
namespace {

// The C library's case mapping of the C.UTF-8 locale, independent of the
// process locale.
locale_t Utf8Locale() {
  // Created on first use, exactly once even if several threads arrive together, and kept for the
  // life of the process.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

// ASCII letters are mapped directly and other characters are decoded one at a time, so "ÉA"
// becomes "éa". Bytes that do not decode become U+FFFD.
std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(text, i);
    i += r.length;
    if (r.rune == base::kInvalidRune) {
      base::AppendRune(out, 0xfffd);
      continue;
    }
    auto cp = static_cast<char32_t>(r.rune);
    const locale_t locale = Utf8Locale();
    // If the locale could not be created, characters outside ASCII keep their case.
    if (locale != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    }
    base::AppendRune(out, cp);
  }
  return out;
}

Rule::Rule(const config::Property& property) : property_(property) {
  for (const std::string& value : property.allowed_values) {
    AllowedValue allowed{ToLower(value), nullptr};
    if (allowed.lower.starts_with('^')) {
      RE2::Options options;
      options.set_log_errors(false);
      // RE2 objects cannot be copied, so the pattern is held by a shared pointer. One that does
      // not compile is kept too, and IsAllowed returns its error on reaching it.
      allowed.regex = std::make_shared<const RE2>(allowed.lower, options);
    }
    allowed_.push_back(std::move(allowed));
  }
}

base::Result<bool> Rule::IsAllowed(std::string_view value) const {
  const std::string lower = ToLower(value);
  for (const AllowedValue& allowed : allowed_) {
    if (allowed.regex) {
      if (!allowed.regex->ok()) return base::Fail(base::Error(allowed.regex->error()));
      if (RE2::PartialMatch(lower, *allowed.regex)) return true;
    } else if (lower == allowed.lower) {
      return true;
    }
  }
  return false;
}

base::Status Rule::CheckValues(std::string_view label,
                               const std::vector<std::string>& values) const {
  // An empty allowed list accepts any value, leaving just the count to check. The count applies to
  // an empty request as well: with a minimum of 1 it fails with "found 0 instances".
  if (!values.empty() && !allowed_.empty()) {
    for (const std::string& value : values) {
      base::Result<bool> allowed = IsAllowed(value);
      if (!allowed) return base::Fail(allowed.error());
      if (!*allowed) {
        return base::Fail("%s is set to %s, which is not in list of allowed values", label, value);
      }
    }
  }
  const auto count = static_cast<int64_t>(values.size());
  if (count < property_.min_occurrences || count > property_.max_occurrences) {
    return base::Fail("found %d instances of %s (expected %d..%d)", count, label,
                      property_.min_occurrences, property_.max_occurrences);
  }
  return base::Ok();
}

base::Result<std::optional<std::vector<std::string>>> Rule::Evaluate(
    std::string_view label, const std::vector<std::string>& values, bool locked_allowed) const {
  const std::string& type = property_.type;
  if (type == "LOCKED") {
    if (!locked_allowed) {
      return base::Fail("Unsupported policy configuration: LOCKED value specified for %s", label);
    }
    // The requested values are not looked at, so a request that differs from the defaults is
    // overridden without an error.
    return property_.default_values;
  }
  if (type == "OPTIONAL") {
    if (base::Status s = CheckValues(label, values); !s) return base::Fail(s.error());
    // Defaults are filled in after the check, so they are neither compared with the allowed values
    // nor counted.
    if (values.empty() && !property_.default_values.empty()) return property_.default_values;
    return values;
  }
  if (type == "REQUIRED") {
    if (values.empty()) {
      return base::Fail("%s was not specified, but policy is set to REQUIRED", label);
    }
    if (base::Status s = CheckValues(label, values); !s) return base::Fail(s.error());
    return values;
  }
  if (type == "FORBIDDEN" && !values.empty()) {
    return base::Fail("%s was specified, but policy is set to FORBIDDEN", label);
  }
  return std::nullopt;  // FORBIDDEN without values, IGNORED, or a type validation refuses
}

}  // namespace morwick::policy
