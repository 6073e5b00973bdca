// Parses arbitrary bytes as answers of the Kova API: each success record, the
// configuration document and the error documents, for a success and an error status.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bootstrap/kova_errors.h"
#include "bootstrap/kova_wire.h"
#include "transport/json_exchange.h"

namespace {

using namespace morwick;

template <class T>
void Parse(const runtime::ClientResponse& response) {
  auto result =
      transport::ParseResponse<T>(response, transport::JSONSuccess<T>(),
                                  transport::JSONError<bootstrap::kova::NEBResponseErrors>());
  if (!result) (void)result.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runtime::ClientResponse response;
  response.body.assign(reinterpret_cast<const char*>(data), size);
  for (int status : {200, 400, 502}) {
    response.status = status;
    Parse<bootstrap::kova::IntermediateCertificate>(response);
    Parse<bootstrap::kova::AccessTokenInformation>(response);
    Parse<bootstrap::kova::PKCS11InactiveIssuerResponse>(response);
  }
  if (auto value = transport::ReadSingleJSONValue(response)) {
    bootstrap::kova::IntermediateCertificate cert;
    if (transport::json::Decode(*value, cert, transport::json::UnknownKeys::kIgnore)) {
      (void)cert.error_information.String();
    }
  }
  return 0;
}
