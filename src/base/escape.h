// Backslash escapes that every quoted text form of the system writes alike: Go
// literals, JSON strings and YAML double-quoted scalars.
#pragma once

#include <cstdint>
#include <string_view>

namespace morwick::base {

// "\\\"", "\\\\", "\\n", "\\r" or "\\t" for those five characters; empty for any other.
inline std::string_view CommonEscape(int32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

}  // namespace morwick::base
