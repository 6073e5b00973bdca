// ASCII text helpers shared by the parsers of protocol text (HTTP fields, configuration
// keys, URLs): comparisons and trimming that ignore locale.
#pragma once

#include <string>
#include <string_view>

namespace morwick::base {

// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool EqualFold(std::string_view a, std::string_view b);

// `text` with ASCII letters in lower case; other bytes unchanged.
std::string ToLowerASCII(std::string_view text);

// `text` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

}  // namespace morwick::base
