/*
 * Converts bytes to Base64 text and back through 6-bit groups. Encoding packs three bytes into 24
 * bits and emits four characters, then handles the one or two bytes left over. Decoding looks each
 * character up in a reverse table, gathers the bits in an accumulator and writes three bytes per
 * full group; a shorter last group is checked and flushed after the loop.
 */
#include "base/base64.h"

#include <array>

#include "base/format.h"

namespace morwick::base {
namespace {

constexpr std::string_view kStdChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Chars(Base64Alphabet a) {
  return a == Base64Alphabet::kStd ? kStdChars : kUrlChars;
}

constexpr std::array<int8_t, 256> MakeReverse(std::string_view chars) {
  std::array<int8_t, 256> r{};
  // 0 is the value of the first character, so bytes outside the alphabet need -1 to stand apart
  // from it.
  for (auto& v : r) v = -1;
  for (size_t i = 0; i < chars.size(); ++i)
    r[static_cast<uint8_t>(chars[i])] = static_cast<int8_t>(i);
  return r;
}

constexpr std::array<int8_t, 256> kStdReverse = MakeReverse(kStdChars);
constexpr std::array<int8_t, 256> kUrlReverse = MakeReverse(kUrlChars);

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data, Base64Encoding enc) {
  const std::string_view chars = Chars(enc.alphabet);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: the single byte 0x66 gives sextets 25 and 32, hence
    // "Zg==" with padding and "Zg" without.
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    if (rest == 2) out.push_back(chars[(v >> 6) & 63]);
    if (enc.padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string Base64Encode(std::string_view data, Base64Encoding enc) {
  return Base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), enc);
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Encoding enc) {
  const auto& reverse = enc.alphabet == Base64Alphabet::kStd ? kStdReverse : kUrlReverse;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int count = 0;    // sextets in the current quantum
  int padding = 0;  // '=' seen
  size_t last_data = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only complete a quantum of two or three sextets.
      if (!enc.padded || count < 2 || count + padding >= 4) {
        return Fail("illegal base64 data at input byte %d", static_cast<int64_t>(i));
      }
      ++padding;
      continue;
    }
    const int8_t v = reverse[c];
    // Data after '=' is refused too, so two padded texts joined together do not decode.
    if (v < 0 || padding > 0) {
      return Fail("illegal base64 data at input byte %d", static_cast<int64_t>(i));
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    // Kept for the errors below, which point at the last data character rather than at padding or
    // a line end.
    last_data = i;
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      count = 0;
    }
  }
  // A lone sextet holds 6 bits, too few for a byte. Padded text must also fill its last group to
  // four characters, so "Zg" and "Zg=" fail here in a padded encoding.
  if (count == 1 || (enc.padded && count > 0 && count + padding != 4) ||
      (count == 0 && padding > 0)) {
    return Fail("illegal base64 data at input byte %d", static_cast<int64_t>(text.size()));
  }
  if (count == 2) {
    // Two sextets are 12 bits: one byte and 4 spare bits that must be zero. "Zg==" gives 0x66,
    // while "Zh==" leaves a spare bit set and is refused at byte 1.
    if (acc & 0xf)
      return Fail("illegal base64 data at input byte %d", static_cast<int64_t>(last_data));
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (count == 3) {
    // Three sextets are 18 bits: two bytes and 2 spare bits.
    if (acc & 0x3)
      return Fail("illegal base64 data at input byte %d", static_cast<int64_t>(last_data));
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace morwick::base
