// Base64 (RFC 4648) in the standard and URL-safe alphabets, with or without padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morwick::base {

enum class Base64Alphabet { kStd, kUrl };

struct Base64Encoding {
  Base64Alphabet alphabet = Base64Alphabet::kStd;
  bool padded = true;
};

inline constexpr Base64Encoding kStdBase64{Base64Alphabet::kStd, true};
inline constexpr Base64Encoding kRawStdBase64{Base64Alphabet::kStd, false};
inline constexpr Base64Encoding kUrlBase64{Base64Alphabet::kUrl, true};
inline constexpr Base64Encoding kRawUrlBase64{Base64Alphabet::kUrl, false};

std::string Base64Encode(std::span<const uint8_t> data, Base64Encoding enc = kStdBase64);
std::string Base64Encode(std::string_view data, Base64Encoding enc = kStdBase64);

// Decodes strictly: characters outside the alphabet, wrong padding (missing when
// padded, present when raw) and non-zero trailing bits are refused with
// "illegal base64 data at input byte %d". Carriage returns and line feeds are skipped.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Encoding enc = kStdBase64);

}  // namespace morwick::base
