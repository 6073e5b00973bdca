#include "pki/der_reader.h"

namespace morwick::pki {

std::optional<DerElement> DerReader::Next() {
  if (rest_.size() < 2 || (rest_[0] & 0x1f) == 0x1f) return std::nullopt;
  const uint8_t tag = rest_[0];
  size_t length = rest_[1];
  size_t header = 2;
  if (length >= 0x80) {
    const size_t octets = length & 0x7f;
    // 0x80 is the indefinite form; more than four length octets is more than any
    // input this system reads.
    if (octets == 0 || octets > 4 || rest_.size() < 2 + octets || rest_[2] == 0) {
      return std::nullopt;
    }
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | rest_[2 + i];
    if (length < 0x80) return std::nullopt;  // the short form was required
    header += octets;
  }
  if (rest_.size() - header < length) return std::nullopt;
  DerElement element{tag, rest_.subspan(header, length)};
  rest_ = rest_.subspan(header + length);
  return element;
}

std::optional<std::span<const uint8_t>> DerContent(std::span<const uint8_t> der, uint8_t tag) {
  DerReader reader(der);
  const std::optional<DerElement> element = reader.Next();
  if (!element || element->tag != tag || !reader.Empty()) return std::nullopt;
  return element->content;
}

}  // namespace morwick::pki
