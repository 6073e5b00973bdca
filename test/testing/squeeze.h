// Text without its white space, to compare PEM and tool output regardless of layout.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

namespace morwick::testing {

inline std::string Squeeze(std::string text) {
  std::erase_if(text, [](unsigned char c) { return std::isspace(c); });
  return text;
}

}  // namespace morwick::testing
