// UTF-8 decoding and encoding shared by every text encoder and check of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morwick::base {

// One character decoded from UTF-8: its code point (`rune`) and how many bytes it
// took; an invalid byte decodes as kInvalidRune with length 1.
struct DecodedRune {
  int32_t rune;
  size_t length;
};
inline constexpr int32_t kInvalidRune = -1;

// Decodes the sequence that starts at text[at]. Truncated sequences, overlong
// forms, surrogates and values above U+10FFFF are invalid.
// REQUIRES: at < text.size().
DecodedRune DecodeRune(std::string_view text, size_t at);

// Whether all of `text` is well-formed UTF-8 in the sense of DecodeRune.
bool IsValidUtf8(std::string_view text);

// Appends the UTF-8 form of `rune`.
// REQUIRES: `rune` is a Unicode scalar value (at most U+10FFFF, not a surrogate).
void AppendRune(std::string& out, char32_t rune);

}  // namespace morwick::base
