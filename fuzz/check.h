// Checks for fuzz targets. Unlike assert they stay on in release builds: a failed
// check prints the condition and aborts, which libFuzzer and the replay program
// both report as a finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define MORWICK_FUZZ_CHECK(condition)                                               \
  do {                                                                              \
    if (!(condition)) ::morwick::fuzz::CheckFailed(#condition, __FILE__, __LINE__); \
  } while (false)

namespace morwick::fuzz {

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  std::abort();
}

// The input as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace morwick::fuzz
