// Compact JWS parsing and verification of tokens from outside. A token that parses
// is the base64url encoding of its decoded parts (the encoding is canonical), and
// its header written out again parses to the same JWS.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/jose_algorithm.h"
#include "auth/jws.h"
#include "base/base64.h"
#include "fuzz/check.h"
#include "keys/in_memory_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwick;
  static const auto kKeys = [] {
    return std::vector<keys::PublicKey>{(*keys::GenerateECKey(keys::Curve::kP256))->Public(),
                                        (*keys::GenerateEd25519Key())->Public()};
  }();
  const std::string_view token = fuzz::AsText(data, size);
  auto jws = auth::ParseCompactJWS(token, auth::AllAsymmetricAlgorithms());
  if (!jws) return 0;
  for (const keys::PublicKey& key : kKeys) (void)auth::VerifyJWS(*jws, key);

  auto encode = [](auto bytes) { return base::Base64Encode(bytes, base::kRawUrlBase64); };
  const std::string_view header_part = token.substr(0, token.find('.'));
  MORWICK_FUZZ_CHECK(jws->signing_input ==
                     std::string(header_part) + "." + encode(std::string_view(jws->payload)));
  MORWICK_FUZZ_CHECK(token == jws->signing_input + "." + encode(std::span(jws->signature)));

  const std::string rewritten = encode(std::string_view(jws->header.dump())) + "." +
                                encode(std::string_view(jws->payload)) + "." +
                                encode(std::span(jws->signature));
  if (rewritten.size() > auth::kMaxCompactJWSSize) return 0;
  auto again = auth::ParseCompactJWS(rewritten, auth::AllAsymmetricAlgorithms());
  MORWICK_FUZZ_CHECK(again.has_value());
  MORWICK_FUZZ_CHECK(again->algorithm == jws->algorithm && again->key_id == jws->key_id);
  MORWICK_FUZZ_CHECK(again->header == jws->header);
  MORWICK_FUZZ_CHECK(again->payload == jws->payload && again->signature == jws->signature);
  return 0;
}
