// The configuration document. A document that decodes prints (as `validate` shows
// it) to YAML that decodes to a configuration printing the same way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "config/marshal.h"
#include "config/parse.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > morwick::config::kMaxConfigFileSize) return 0;
  auto config = morwick::config::UnmarshalConfig(morwick::fuzz::AsText(data, size));
  if (!config) return 0;
  const std::string printed = morwick::config::MarshalYAML(*config);
  auto again = morwick::config::UnmarshalConfig(printed);
  if (!again) {
    std::fprintf(stderr, "%s\n---\n%s\n", printed.c_str(), again.error().message().c_str());
  }
  MORWICK_FUZZ_CHECK(again.has_value());
  MORWICK_FUZZ_CHECK(morwick::config::MarshalYAML(*again) == printed);
  return 0;
}
