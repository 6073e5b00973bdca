// Decodes arbitrary bytes as the control plane's configuration document and, when
// that works, encodes the result again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/ca_issuer_configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = morwick::config::remote::DecodeCAIssuerConfiguration(text);
  if (document) (void)morwick::config::remote::EncodeCAIssuerConfiguration(*document);
  return 0;
}
