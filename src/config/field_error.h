// Field errors of configuration validation: what is wrong, where, with which
// value, and their aggregation into one error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morwick::config {

enum class FieldErrorType {
  kRequired,      // "Required value"; the value is never printed
  kForbidden,     // "Forbidden"; the value is never printed
  kInvalid,       // "Invalid value"
  kDuplicate,     // "Duplicate value"
  kNotSupported,  // "Unsupported value"
  kTooMany,       // "Too many"
};

std::string_view FieldErrorTypeText(FieldErrorType type);

// The bad value of a field error, held in its printed form: plain texts are
// shown quoted with Go escapes, booleans and numbers plainly, texts of a named
// type (file paths, key-usage names), lists and other values as JSON.
class BadValue {
 public:
  static BadValue Omitted() { return BadValue(std::nullopt); }
  static BadValue Text(std::string_view text);
  static BadValue Named(std::string_view text);
  static BadValue List(const std::vector<std::string>& items);
  static BadValue Int(int64_t value);
  static BadValue Bool(bool value);

  bool omitted() const { return !printed_.has_value(); }
  const std::string& printed() const { return *printed_; }  // REQUIRES: !omitted()

 private:
  explicit BadValue(std::optional<std::string> printed) : printed_(std::move(printed)) {}
  std::optional<std::string> printed_;
};

// One problem: type, field path (such as "policies[0].name" or
// "..server.rest.port"), bad value and detail.
struct FieldError {
  FieldErrorType type;
  std::string field;
  BadValue value = BadValue::Omitted();
  std::string detail;

  // "<field>: <type text>[: <value>][: <detail>]"; the value only for types
  // that print one and when it is not omitted.
  std::string Error() const;
};

using FieldErrors = std::vector<FieldError>;

FieldError Required(std::string field, std::string detail);
FieldError Forbidden(std::string field, std::string detail);
FieldError Invalid(std::string field, BadValue value, std::string detail);
FieldError Duplicate(std::string field, BadValue value);
// Detail "supported values: " and each supported value quoted, joined by ", ".
FieldError NotSupported(std::string field, BadValue value,
                        const std::vector<std::string>& supported);
// Value the actual count; detail "must have at most <max> item(s)".
FieldError TooMany(std::string field, int64_t actual, int64_t max);

// Field paths: Child("policies[0]", "name") is "policies[0].name"; the root "."
// gives "..server". Index("policies", 0) is "policies[0]".
std::string Child(std::string_view path, std::string_view name);
std::string Index(std::string_view path, size_t index);

// Success when `errors` is empty; otherwise one error whose text is the single
// error's text, or "[" + the texts joined by ", " + "]" for several, in order,
// an error whose text equals an earlier one's left out.
base::Status ToAggregate(const FieldErrors& errors);

}  // namespace morwick::config
