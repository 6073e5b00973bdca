/*
 * Creates field errors and turns them into text. The factory functions pair an error type with a
 * path, a value and a detail; BadValue fixes its printed form when it is built, so Error() just
 * joins finished pieces. ToAggregate renders a whole list that way and folds it into a single
 * status.
 */
#include "config/field_error.h"

#include <cstdio>
#include <unordered_set>

#include "base/escape.h"
#include "base/format.h"
#include "base/utf8.h"

namespace morwick::config {
namespace {

// The JSON encoding of a text as Go's encoder writes it: <, > and & escaped
// for HTML, control characters as \n, \r, \t or \u00XX, invalid UTF-8 as U+FFFD.
std::string JsonQuote(std::string_view s) {
  std::string out = "\"";
  // The index moves by the decoded length, not by one byte, so a multi-byte character is handled
  // as a unit.
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::DecodeRune(s, i);
    i += r.length;
    if (const std::string_view escape = base::CommonEscape(r.rune); !escape.empty()) {
      out += escape;
    } else if (r.rune == base::kInvalidRune) {
      out += "\\ufffd";
    } else if (r.rune < 0x20 || r.rune == '<' || r.rune == '>' || r.rune == '&' ||
               r.rune == 0x2028 || r.rune == 0x2029) {
      char buf[12];
      std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(r.rune));
      out += buf;
    } else {
      // The index has already moved past the character, so its bytes start r.length back: a
      // two-byte character at 3 leaves i at 5 and copies substr(3, 2).
      out.append(s.substr(i - r.length, r.length));
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string_view FieldErrorTypeText(FieldErrorType type) {
  switch (type) {
    case FieldErrorType::kRequired:
      return "Required value";
    case FieldErrorType::kForbidden:
      return "Forbidden";
    case FieldErrorType::kInvalid:
      return "Invalid value";
    case FieldErrorType::kDuplicate:
      return "Duplicate value";
    case FieldErrorType::kNotSupported:
      return "Unsupported value";
    case FieldErrorType::kTooMany:
      return "Too many";
  }
  // The switch has no default, so a value without a case ends up here.
  return "Internal error";
}

BadValue BadValue::Text(std::string_view text) { return BadValue(base::Quote(text)); }
BadValue BadValue::Named(std::string_view text) { return BadValue(JsonQuote(text)); }
BadValue BadValue::Int(int64_t value) { return BadValue(std::to_string(value)); }
BadValue BadValue::Bool(bool value) { return BadValue(value ? "true" : "false"); }

// An empty vector prints as [], and the items a and b print as ["a","b"].
BadValue BadValue::List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += JsonQuote(items[i]);
  }
  return BadValue(out + "]");
}

// Invalid("a.b", BadValue::Int(5), "too big") gives "a.b: Invalid value: 5: too big". An empty
// detail adds no trailing colon.
std::string FieldError::Error() const {
  std::string out = field + ": " + std::string(FieldErrorTypeText(type));
  const bool prints_value = type != FieldErrorType::kRequired && type != FieldErrorType::kForbidden;
  // The omitted() test guards printed(), which dereferences the optional.
  if (prints_value && !value.omitted()) out += ": " + value.printed();
  if (!detail.empty()) out += ": " + detail;
  return out;
}

FieldError Required(std::string field, std::string detail) {
  return {FieldErrorType::kRequired, std::move(field), BadValue::Omitted(), std::move(detail)};
}

FieldError Forbidden(std::string field, std::string detail) {
  return {FieldErrorType::kForbidden, std::move(field), BadValue::Omitted(), std::move(detail)};
}

FieldError Invalid(std::string field, BadValue value, std::string detail) {
  return {FieldErrorType::kInvalid, std::move(field), std::move(value), std::move(detail)};
}

FieldError Duplicate(std::string field, BadValue value) {
  return {FieldErrorType::kDuplicate, std::move(field), std::move(value), ""};
}

FieldError NotSupported(std::string field, BadValue value,
                        const std::vector<std::string>& supported) {
  std::string detail = "supported values: ";
  for (size_t i = 0; i < supported.size(); ++i) {
    if (i > 0) detail += ", ";
    detail += base::Quote(supported[i]);
  }
  return {FieldErrorType::kNotSupported, std::move(field), std::move(value), std::move(detail)};
}

FieldError TooMany(std::string field, int64_t actual, int64_t max) {
  // TooMany("policies", 3, 1) has the detail "must have at most 1 item"; other limits, 0 included,
  // take the plural.
  return {FieldErrorType::kTooMany, std::move(field), BadValue::Int(actual),
          base::Sprintf("must have at most %d %s", max, max == 1 ? "item" : "items")};
}

std::string Child(std::string_view path, std::string_view name) {
  return std::string(path) + "." + std::string(name);
}

std::string Index(std::string_view path, size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

base::Status ToAggregate(const FieldErrors& errors) {
  std::vector<std::string> texts;
  std::unordered_set<std::string> seen;
  for (const FieldError& e : errors) {
    std::string text = e.Error();
    // Duplicates are judged by the full rendered text, so the same problem at two paths is kept
    // twice. insert copies the text, which leaves it free to be moved afterwards.
    if (seen.insert(text).second) texts.push_back(std::move(text));
  }
  if (texts.empty()) return {};
  // Counted after duplicates are dropped: two identical errors give the bare text without
  // brackets.
  if (texts.size() == 1) return std::unexpected(base::Error(texts.front()));
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return std::unexpected(base::Error(out + "]"));
}

}  // namespace morwick::config
