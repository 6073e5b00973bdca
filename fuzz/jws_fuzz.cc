// Compact JWS parsing and verification of tokens from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/jose_algorithm.h"
#include "auth/jws.h"
#include "keys/in_memory_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwick;
  static const auto kKeys = [] {
    return std::vector<keys::PublicKey>{(*keys::GenerateECKey(keys::Curve::kP256))->Public(),
                                        (*keys::GenerateEd25519Key())->Public()};
  }();
  auto jws = auth::ParseCompactJWS(std::string_view(reinterpret_cast<const char*>(data), size),
                                   auth::AllAsymmetricAlgorithms());
  if (!jws) return 0;
  for (const keys::PublicKey& key : kKeys) (void)auth::VerifyJWS(*jws, key);
  return 0;
}
