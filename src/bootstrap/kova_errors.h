// The error documents of the Kova API ("NEB" errors).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace morwick::bootstrap::kova {

struct NEBResponseError {
  std::string error_id;     // ErrorID
  std::string description;  // Description
  std::vector<nlohmann::json> args;

  // The ID ("E0000" when empty), then "[args]" when there are arguments, then
  // ": <description>" when there is one: E10001[x 5]: bad request.
  std::string String() const;
};

// Both error forms of one document, the single form first:
// {"error": id, "error_description": text} and {"errors": [{"code", "message", "args"}]}.
struct NEBResponseErrors {
  std::vector<NEBResponseError> errors;

  // Decodes an error document; other keys are accepted. A value that is not an object,
  // or members of the wrong type, fail.
  static base::Result<NEBResponseErrors> FromJSON(const nlohmann::json& value);

  // "" for no entries, the entry's text for one, "[a, b]" for several.
  std::string String() const;
};

}  // namespace morwick::bootstrap::kova
