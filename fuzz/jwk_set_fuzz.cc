// JWK Set documents fetched from outside. A public key that reads back writes as a
// JWK that reads again to the same key with the same key id, algorithm and use.
#include <cstddef>
#include <cstdint>

#include "auth/jwk.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwick;
  auto keys = auth::ParseJWKSet(fuzz::AsText(data, size));
  if (!keys) return 0;
  for (const auth::JSONWebKey& key : *keys) {
    if (!key.public_key()) {
      MORWICK_FUZZ_CHECK(key.key_type() == "oct");
      continue;
    }
    auto written = auth::PublicJWK(key.public_key(), key.key_id(), key.algorithm(), key.use());
    MORWICK_FUZZ_CHECK(written.has_value());
    auto again = auth::ParseJWK(*written);
    MORWICK_FUZZ_CHECK(again.has_value());
    MORWICK_FUZZ_CHECK(again->key_type() == key.key_type());
    MORWICK_FUZZ_CHECK(again->key_id() == key.key_id());
    MORWICK_FUZZ_CHECK(again->algorithm() == key.algorithm());
    MORWICK_FUZZ_CHECK(again->use() == key.use());
    MORWICK_FUZZ_CHECK(again->public_key().Equal(key.public_key()));
  }
  return 0;
}
