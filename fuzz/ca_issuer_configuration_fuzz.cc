// Decodes arbitrary bytes as the control plane's configuration document; a document
// that decodes and encodes must decode again to the same encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/ca_issuer_configuration.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using morwick::config::remote::DecodeCAIssuerConfiguration;
  using morwick::config::remote::EncodeCAIssuerConfiguration;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = DecodeCAIssuerConfiguration(text);
  if (!document) return 0;
  auto encoded = EncodeCAIssuerConfiguration(*document);
  if (!encoded) return 0;
  auto again = DecodeCAIssuerConfiguration(*encoded);
  MORWICK_FUZZ_CHECK(again.has_value());
  auto re_encoded = EncodeCAIssuerConfiguration(*again);
  MORWICK_FUZZ_CHECK(re_encoded.has_value() && *re_encoded == *encoded);
  return 0;
}
