// Server reflection, protocol version v1, answered from the descriptors linked into the
// process. (Version v1alpha, the same protocol under another package name, comes with
// grpc++ as a server plugin.)
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"

namespace morwick::api::grpcapi {

// Thread safety: immutable; streams run concurrently.
class ServerReflectionV1 final : public grpc::reflection::v1::ServerReflection::Service {
 public:
  // `services`: the full names of the services the server offers, as listed to clients.
  explicit ServerReflectionV1(std::vector<std::string> services) : services_(std::move(services)) {}

  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<grpc::reflection::v1::ServerReflectionResponse,
                               grpc::reflection::v1::ServerReflectionRequest>* stream) override;

  // Answers one request; `sent` holds the files already sent on this stream, which are
  // not sent again. Exposed for tests and fuzzing.
  grpc::reflection::v1::ServerReflectionResponse Answer(
      const grpc::reflection::v1::ServerReflectionRequest& request,
      std::vector<std::string>& sent) const;

 private:
  const std::vector<std::string> services_;
};

}  // namespace morwick::api::grpcapi
