/*
 * Converts between UTF-8 bytes and code points. DecodeRune reads one sequence and reports its
 * length, which IsValidUtf8 uses to step through the text until the end or the first invalid
 * sequence. AppendRune goes the other way and does not check its input.
 */
#include "base/utf8.h"

namespace morwick::base {

DecodedRune DecodeRune(std::string_view text, size_t at) {
  constexpr DecodedRune kInvalid{kInvalidRune, 1};
  const auto b0 = static_cast<uint8_t>(text[at]);
  if (b0 < 0x80) return {b0, 1};
  size_t length = 0;
  int32_t min = 0;
  int32_t rune = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this length; C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    length = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // Must come before the loop, which reads up to text[at + length - 1].
  if (at + length > text.size()) return kInvalid;
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<uint8_t>(text[at + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  return {rune, length};
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const DecodedRune r = DecodeRune(text, i);
    if (r.rune == kInvalidRune) return false;
    i += r.length;
  }
  return true;
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    // The shift binds tighter than the OR: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out += static_cast<char>(0xc0 | rune >> 6);
    out += static_cast<char>(0x80 | (rune & 0x3f));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xe0 | rune >> 12);
    out += static_cast<char>(0x80 | (rune >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (rune & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | rune >> 18);
    out += static_cast<char>(0x80 | (rune >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (rune >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (rune & 0x3f));
  }
}

}  // namespace morwick::base
