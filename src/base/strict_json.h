// JSON decoding for documents that come from outside (token headers and payloads,
// key sets, discovery documents).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace morwick::base {

// The deepest nesting of arrays and objects that ParseStrictJSON accepts.
inline constexpr int kMaxJSONDepth = 64;

// Parses `text` as one JSON value. Besides syntax errors and invalid UTF-8 it refuses
// an object that names a member twice ("duplicate key %q") and nesting deeper than
// kMaxJSONDepth ("JSON nested deeper than %d levels"), so that no two readers of the
// same document can disagree about its content.
// Thread safety: safe for concurrent use.
base::Result<nlohmann::json> ParseStrictJSON(std::string_view text);

}  // namespace morwick::base
