// Fuzzes the gRPC API's request messages: the wire bytes of both requests and of a
// reflection request are parsed and turned into issuer requests and answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/grpc_reflection.h"
#include "api/grpc_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  certificates::service::v1alpha1::CreateCertificateRequest request;
  if (request.ParseFromString(bytes)) {
    (void)morwick::api::grpcapi::ParamsRequest(request.request());
  }
  certificates::service::v1alpha1::CreateCertificateSigningRequest csr;
  (void)csr.ParseFromString(bytes);
  grpc::reflection::v1::ServerReflectionRequest reflection_request;
  if (reflection_request.ParseFromString(bytes)) {
    static const morwick::api::grpcapi::ServerReflectionV1 reflection(
        {"certificates.service.v1alpha1.CertificateRequestService"});
    std::vector<std::string> sent;
    (void)reflection.Answer(reflection_request, sent);
  }
  return 0;
}
