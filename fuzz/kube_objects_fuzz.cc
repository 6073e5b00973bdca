// Kubernetes objects read from the API server: CertificateRequests,
// CertificateSigningRequests and Leases, decoded and written back.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "kube/objects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json object = nlohmann::json::parse(
      std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (object.is_discarded()) return 0;
  if (auto cr = morwick::kube::CertificateRequest::FromJson(object)) (void)cr->ToJson().dump();
  if (auto csr = morwick::kube::CertificateSigningRequest::FromJson(object))
    (void)csr->ToJson().dump();
  if (auto lease = morwick::kube::Lease::FromJson(object)) (void)lease->ToJson().dump();
  return 0;
}
