// Public keys and signatures read back from a PKCS#11 token: the module's answers
// are outside input. The first byte chooses RSA or ECDSA and where the rest splits
// into the two attribute values.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "keys/pkcs11_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using morwick::keys::PublicKeyAlgorithm;
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  const size_t split = (selector >> 1) % (rest.size() + 1);
  std::span<const uint8_t> first = rest.first(split);
  std::span<const uint8_t> second = rest.subspan(split);
  if (selector & 1) {
    auto key = morwick::keys::RSAPublicKeyFromToken(first, second);
    MORWICK_FUZZ_CHECK(!key || key->Algorithm() == PublicKeyAlgorithm::kRSA);
  } else {
    auto key = morwick::keys::ECPublicKeyFromToken(first, second);
    MORWICK_FUZZ_CHECK(!key || key->Algorithm() == PublicKeyAlgorithm::kECDSA);
    auto signature = morwick::keys::EncodeECDSASignature(rest);
    MORWICK_FUZZ_CHECK(signature.has_value() == (!rest.empty() && rest.size() % 2 == 0));
  }
  return 0;
}
