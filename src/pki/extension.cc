/*
 * Builds the DER of certificate and CRL extensions from the inside out, each wrapper made after
 * its content.
 */
#include "pki/extension.h"

#include "pki/der.h"

namespace morwick::pki {

void AppendExtension(std::vector<uint8_t>& out, std::span<const uint8_t> oid, bool critical,
                     std::span<const uint8_t> value) {
  std::vector<uint8_t> extension(oid.begin(), oid.end());
  static constexpr uint8_t kTrue[] = {0xff};
  // DER leaves out a field equal to its default, so FALSE is never written.
  if (critical) AppendDer(extension, 0x01, kTrue);  // BOOLEAN TRUE
  AppendDer(extension, 0x04, value);
  AppendDer(out, 0x30, extension);
}

std::vector<uint8_t> AuthorityKeyIdValue(std::span<const uint8_t> key_id) {
  std::vector<uint8_t> content;
  AppendDer(content, 0x80, key_id);
  std::vector<uint8_t> value;
  AppendDer(value, 0x30, content);
  return value;
}

}  // namespace morwick::pki
