// Public keys read back from a PKCS#11 token: the module's answers are outside input.
// The first byte chooses RSA or ECDSA and where the input splits into the two
// attribute values.
#include <cstddef>
#include <cstdint>
#include <span>

#include "keys/pkcs11_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  const size_t split = rest.empty() ? 0 : (selector >> 1) % (rest.size() + 1);
  std::span<const uint8_t> first = rest.first(split);
  std::span<const uint8_t> second = rest.subspan(split);
  if (selector & 1) {
    (void)morwick::keys::RSAPublicKeyFromToken(first, second);
  } else {
    (void)morwick::keys::ECPublicKeyFromToken(first, second);
    (void)morwick::keys::EncodeECDSASignature(rest);
  }
  return 0;
}
