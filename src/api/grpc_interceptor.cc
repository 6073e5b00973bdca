/*
 * Measures unary server calls. The factory gives each one its own interceptor, whose construction
 * starts the clock and whose hook before the status is sent records the result.
 */
#include "api/grpc_interceptor.h"

#include <chrono>
#include <string_view>

#include "api/request_metrics.h"

namespace morwick::api::grpcapi {
namespace {

using grpc::experimental::InterceptionHookPoints;

class MetricsInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit MetricsInterceptor(const char* method) : method_(method) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      const bool success = methods->GetSendStatus().ok();
      std::string_view counted = method_;
      // For example, "/pkg.Service/Call" is counted as "pkg.Service/Call".
      if (counted.starts_with('/')) counted.remove_prefix(1);
      GRPCMetrics().Record(counted, method_, success, std::chrono::steady_clock::now() - start_);
    }
    // Needed at every hook point, recorded or not: gRPC waits for it before the call goes on.
    methods->Proceed();
  }

 private:
  const std::string_view method_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

grpc::experimental::Interceptor* MetricsInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  if (info->type() != grpc::experimental::ServerRpcInfo::Type::UNARY) return nullptr;
  // gRPC takes ownership and deletes it with the call.
  return new MetricsInterceptor(info->method());
}

}  // namespace morwick::api::grpcapi
