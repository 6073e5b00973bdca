// Kubernetes objects read from the API server: CertificateRequests,
// CertificateSigningRequests and Leases. What decodes encodes back to an object
// that decodes to the same fields.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz/check.h"
#include "kube/objects.h"

namespace {

template <class T>
void RoundTrip(const nlohmann::json& object) {
  auto decoded = T::FromJson(object);
  if (!decoded) return;
  auto again = T::FromJson(decoded->ToJson());
  MORWICK_FUZZ_CHECK(again.has_value());
  MORWICK_FUZZ_CHECK(again->ToJson() == decoded->ToJson());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json object = nlohmann::json::parse(
      std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (object.is_discarded()) return 0;
  RoundTrip<morwick::kube::CertificateRequest>(object);
  RoundTrip<morwick::kube::CertificateSigningRequest>(object);
  RoundTrip<morwick::kube::Lease>(object);
  return 0;
}
