// The interceptor that counts and times every unary call of the gRPC server.
#pragma once

#include <grpcpp/support/server_interceptor.h>

namespace morwick::api::grpcapi {

// Records "grpc_requests_total" with the method name without its leading "/" and the
// call's success, and "grpc_requests_duration_seconds" with the full method name as
// received; the call's result passes through unchanged. Streaming calls (reflection)
// are not recorded.
class MetricsInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override;
};

}  // namespace morwick::api::grpcapi
