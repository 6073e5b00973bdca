// Reading DER element by element, for the parsers that take outside input apart
// without building OpenSSL objects.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace morwick::pki {

// One element: its identifier octet and its content.
struct DerElement {
  uint8_t tag;  // class, constructed bit and a tag number below 31
  std::span<const uint8_t> content;
};

// The elements of a byte string, one after another. Only the distinguished encoding
// is read: one identifier octet (tag numbers from 31 up are refused), definite
// lengths in their shortest form.
class DerReader {
 public:
  explicit DerReader(std::span<const uint8_t> der) : rest_(der) {}

  bool Empty() const { return rest_.empty(); }
  // The next element; nullopt, with nothing consumed, when the bytes left do not
  // start with a whole element.
  std::optional<DerElement> Next();

 private:
  std::span<const uint8_t> rest_;
};

// The content of `der` when it is exactly one element tagged `tag`; nullopt otherwise.
std::optional<std::span<const uint8_t>> DerContent(std::span<const uint8_t> der, uint8_t tag);

}  // namespace morwick::pki
