// ACME request bodies from outside: the flattened JWS of every POST (ParseSignedRequest,
// then verification with the key it carries and the payload as an object), and the
// same text read as a newAccount's External Account Binding. Every refusal must be a
// client problem (4xx, never serverInternal), and an accepted request names exactly
// one of "jwk" and "kid".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "acme/jws_request.h"
#include "acme/problem.h"
#include "base/strict_json.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwick;
  const std::string_view text = fuzz::AsText(data, size);
  auto request = acme::ParseSignedRequest(text);
  if (!request) {
    const acme::Problem problem = acme::ProblemOf(request.error());
    MORWICK_FUZZ_CHECK(problem.type != acme::problems::kServerInternal);
    MORWICK_FUZZ_CHECK(problem.status == 400 || problem.status == 413);
    return 0;
  }
  MORWICK_FUZZ_CHECK(!request->url.empty());
  MORWICK_FUZZ_CHECK(request->key.has_value() == request->key_id.empty());
  if (auto payload = acme::PayloadObject(*request); payload) {
    MORWICK_FUZZ_CHECK(payload->is_object());
  } else {
    MORWICK_FUZZ_CHECK(acme::ProblemOf(payload.error()).type == acme::problems::kMalformed);
  }
  if (!request->key) return 0;
  const keys::PublicKey& key = request->key->public_key();
  if (auto verified = acme::VerifySignedRequest(*request, key); !verified) {
    MORWICK_FUZZ_CHECK(acme::ProblemOf(verified.error()).status == 400);
  }
  if (auto thumbprint = acme::Thumbprint(key); thumbprint) {
    MORWICK_FUZZ_CHECK(thumbprint->size() == 43);  // 32 bytes, base64url
  }
  auto object = base::ParseStrictJSON(text);
  if (!object) return 0;
  std::string key_id;
  auto bound = acme::VerifyExternalAccountBinding(
      *object, request->url, key,
      [](std::string_view) {
        return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(32, 7));
      },
      &key_id);
  if (!bound) {
    MORWICK_FUZZ_CHECK(acme::ProblemOf(bound.error()).type != acme::problems::kServerInternal);
  }
  return 0;
}
