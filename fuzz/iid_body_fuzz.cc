// Request bodies of the instance-identity REST API, for each cloud. A decoded body
// never keeps a blank key type or validity period.
#include <cstddef>
#include <cstdint>

#include "api/iid_body.h"
#include "api/rest_body.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwick;
  using api::iid::Cloud;
  for (Cloud cloud : {Cloud::kAws, Cloud::kAzure, Cloud::kGoogle}) {
    auto body =
        api::iid::DecodeIidCertificateRequest(cloud, "application/json", fuzz::AsText(data, size));
    if (!body) continue;
    MORWICK_FUZZ_CHECK(body->key_type.empty() || !api::rest::IsBlank(body->key_type));
    MORWICK_FUZZ_CHECK(body->validity_period.empty() || !api::rest::IsBlank(body->validity_period));
  }
  return 0;
}
