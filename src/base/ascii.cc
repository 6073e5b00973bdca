/*
 * Compares, lowers and trims protocol text byte by byte; the public functions share two small
 * character helpers.
 */
#include "base/ascii.h"

#include <algorithm>
#include <cctype>

namespace morwick::base {
namespace {

// The cast keeps bytes from 0x80 up non-negative: std::tolower is undefined for negative values
// other than EOF.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), Lower);
  return out;
}

// The result points into the caller's buffer and must not outlive it.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace morwick::base
