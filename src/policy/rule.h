// One subject or alternative-name rule of a policy, ready for evaluation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace re2 {
class RE2;
}

namespace morwick::policy {

// A configured rule (`Property`) with its allowed values prepared once: lower
// cased, and compiled when they are regular expressions.
// Thread safety: immutable after construction; safe for concurrent use.
class Rule {
 public:
  explicit Rule(const config::Property& property);

  // Evaluates the requested `values` (label names the attribute in messages).
  // Returns the resulting values, or nullopt for "nothing" (IGNORED, FORBIDDEN
  // with nothing requested, an unknown type).
  base::Result<std::optional<std::vector<std::string>>> Evaluate(
      std::string_view label, const std::vector<std::string>& values, bool locked_allowed) const;

  // Whether `value` matches one of the allowed values, compared in lower case:
  // an allowed value starting with "^" is an RE2 expression searched in the
  // value (anchored at the end only by its own "$"); any other must be equal.
  // An expression that does not compile fails the check with the compiler's message.
  base::Result<bool> IsAllowed(std::string_view value) const;

 private:
  struct AllowedValue {
    std::string lower;
    std::shared_ptr<const re2::RE2> regex;  // for values starting with "^"
  };

  // Allowed-value and occurrence checks shared by OPTIONAL and REQUIRED.
  base::Status CheckValues(std::string_view label, const std::vector<std::string>& values) const;

  config::Property property_;
  std::vector<AllowedValue> allowed_;
};

// Lower case of a UTF-8 text (Unicode simple case mapping); each byte that is
// not valid UTF-8 becomes U+FFFD.
std::string ToLower(std::string_view text);

}  // namespace morwick::policy
