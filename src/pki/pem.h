// PEM blocks (RFC 7468): "-----BEGIN TYPE-----", optional headers, base64 body,
// "-----END TYPE-----".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morwick::pki {

struct PemBlock {
  std::string type;
  std::vector<uint8_t> bytes;
};

// Finds the first well-formed PEM block in `data`. Text before, between and after
// blocks is skipped, as are malformed blocks (missing END line, bad base64). On
// success `*rest` (when given) receives the text after the block.
std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest = nullptr);

// One PEM block without headers, base64 lines of 64 characters.
std::string EncodePem(std::string_view type, std::span<const uint8_t> bytes);

}  // namespace morwick::pki
