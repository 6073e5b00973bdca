// kubectl writes built-in objects as Kubernetes protobuf ("k8s\0" envelope). The
// emulator reads the one such write it serves: a CertificateSigningRequest for
// the approval subresource (kubectl certificate approve/deny).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace morwick::fakes::kube {

// The JSON form of a protobuf CertificateSigningRequest with its name, resource
// version and status conditions; nullopt for malformed input.
std::optional<nlohmann::json> DecodeProtobufCsr(std::string_view body);

}  // namespace morwick::fakes::kube
