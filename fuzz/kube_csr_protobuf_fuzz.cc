// The API-server emulator's reader of kubectl's protobuf CertificateSigningRequest bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fakes/kube/protobuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)morwick::fakes::kube::DecodeProtobufCsr(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
