// Fuzzes the REST API's JSON body decoding: any body must decode or be refused with
// 400/415, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/json_body.h"
#include "api/rest_body.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::string_view type : {"application/json", "application/json; charset=utf-8"}) {
    auto request = morwick::api::rest::DecodeCertificateRequest(type, body);
    MORWICK_FUZZ_CHECK(request || request.error().OwnKind<morwick::api::HTTPError>());
    auto csr = morwick::api::rest::DecodeCertificateSigningRequest(type, body);
    MORWICK_FUZZ_CHECK(csr || csr.error().OwnKind<morwick::api::HTTPError>());
  }
  return 0;
}
