// PEM blocks: every block found in the input encodes back to text that decodes to
// the same type and bytes, and the reader always moves forward.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "pki/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using morwick::pki::DecodePem;
  using morwick::pki::EncodePem;
  std::string_view rest = morwick::fuzz::AsText(data, size);
  while (auto block = DecodePem(rest, &rest)) {
    const std::string encoded = EncodePem(block->type, block->bytes);
    std::string_view after;
    auto again = DecodePem(encoded, &after);
    MORWICK_FUZZ_CHECK(again.has_value());
    MORWICK_FUZZ_CHECK(again->type == block->type);
    MORWICK_FUZZ_CHECK(again->bytes == block->bytes);
    MORWICK_FUZZ_CHECK(after.empty());
  }
  return 0;
}
