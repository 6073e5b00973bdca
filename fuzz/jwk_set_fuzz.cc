// JWK Set documents fetched from outside, and writing back the keys they hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/jwk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwick;
  auto keys = auth::ParseJWKSet(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!keys) return 0;
  for (const auth::JSONWebKey& key : *keys) {
    if (key.public_key()) (void)auth::PublicJWK(key.public_key(), key.key_id());
  }
  return 0;
}
