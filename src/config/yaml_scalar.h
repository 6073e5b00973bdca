// How a plain (unquoted) YAML scalar is read: null, boolean, integer, float or
// text, with the YAML 1.1 forms that configuration files commonly use
// ("yes"/"no", "0x1F", "1_000"). The decoder and the YAML writer share these
// rules, so a text the writer leaves unquoted reads back as the same text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morwick::config {

enum class ScalarKind { kNull, kBool, kInt, kFloat, kString };

// The kind a plain scalar resolves to.
ScalarKind ResolvePlainScalar(std::string_view text);

// The boolean of a plain scalar that resolves to kBool.
std::optional<bool> ParseYamlBool(std::string_view text);

// The value of a plain scalar that resolves to kInt, when it fits in 64 bits
// (signed or unsigned). `negative` reports the sign.
struct YamlInt {
  bool negative = false;
  uint64_t magnitude = 0;
};
std::optional<YamlInt> ParseYamlInt(std::string_view text);

}  // namespace morwick::config
