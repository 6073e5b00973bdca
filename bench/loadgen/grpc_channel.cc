/*
 * Sends signing requests as asynchronous unary gRPC calls and turns each status into an Answer.
 * NewGrpcChannels builds one stub per connection and deals the stubs out to the channels, which
 * share one read-only spec. A channel keeps no state of a call: Send puts it all in a heap block
 * that the completion callback owns, and that callback classifies the result and passes it to
 * Done.
 */
#include "loadgen/grpc_channel.h"

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "v1alpha1/service/certificatesigningrequest.grpc.pb.h"

namespace morwick::loadgen {
namespace {

namespace service = certificates::service::v1alpha1;
using Stub = service::CertificateSigningRequestService::Stub;

// Indexed by the numeric gRPC status code, so the order is fixed: "UNAVAILABLE" must stay at index
// 14.
constexpr const char* kCodeNames[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

// A code outside the table keeps its number: 14 gives "grpc_UNAVAILABLE", 99 gives "grpc_99".
std::string ErrorKind(const grpc::Status& status) {
  const int code = status.error_code();
  if (code >= 0 && code < static_cast<int>(std::size(kCodeNames))) {
    return std::string("grpc_") + kCodeNames[code];
  }
  return "grpc_" + std::to_string(code);
}

class GrpcChannel final : public Channel {
 public:
  GrpcChannel(std::shared_ptr<Stub> stub, std::shared_ptr<const GrpcSpec> spec)
      : stub_(std::move(stub)), spec_(std::move(spec)) {}

  void Send(Done done) override {
    struct Call {
      grpc::ClientContext context;
      service::CreateCertificateSigningRequest request;
      service::CreateCertificateSigningRequestResponse response;
    };
    auto call = std::make_shared<Call>();
    // A gRPC deadline is a point in time, so the limit runs from here and includes any wait for
    // the connection.
    call->context.set_deadline(std::chrono::system_clock::now() + spec_->timeout);
    if (const std::string token = spec_->tokens.Token(); !token.empty()) {
      call->context.AddMetadata("authorization", "Bearer " + token);
    }
    call->request.mutable_request()->set_policy_name(spec_->policy_name);
    call->request.mutable_request()->set_request(spec_->csr_pem);
    // Taken before the callback captures `call` by move: arguments are evaluated in no fixed
    // order, so reading `call` in the same expression could find it empty. The captured pointer
    // keeps context, request and response alive until the call has ended.
    Call* raw = call.get();
    stub_->async()->Create(
        &raw->context, &raw->request, &raw->response,
        [call = std::move(call), done = std::move(done)](grpc::Status status) {
          Answer answer;
          if (!status.ok()) {
            answer.error = ErrorKind(status);
            answer.detail = status.error_message();
          } else {
            answer.chain = call->response.response().certificate_chain();
            // An OK status without a PEM certificate still counts as a failure; the text stays in
            // `chain`.
            if (answer.chain.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
              answer.error = "no_certificate";
            }
          }
          done(std::move(answer));
        });
  }

 private:
  const std::shared_ptr<Stub> stub_;
  const std::shared_ptr<const GrpcSpec> spec_;
};

}  // namespace

base::Result<std::vector<std::shared_ptr<Channel>>> NewGrpcChannels(
    std::shared_ptr<const GrpcSpec> spec, size_t n, size_t connections) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (spec->target.starts_with("unix:")) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions options;
    if (!spec->ca_file.empty()) {
      std::ifstream in(spec->ca_file);
      if (!in) return base::Fail("failed to read the trusted roots %q", spec->ca_file);
      std::stringstream pem;
      pem << in.rdbuf();
      options.pem_root_certs = pem.str();
    }
    credentials = grpc::SslCredentials(options);
  }
  std::vector<std::shared_ptr<Stub>> stubs;
  // At least one stub, since the loop below takes an index modulo their number.
  for (size_t i = 0; i < std::max<size_t>(connections, 1); ++i) {
    grpc::ChannelArguments args;
    // A pool of its own and a distinct argument keep every channel on its own connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("morwick.loadgen.connection", static_cast<int>(i));
    stubs.push_back(service::CertificateSigningRequestService::NewStub(
        grpc::CreateCustomChannel(spec->target, credentials, args)));
  }
  std::vector<std::shared_ptr<Channel>> channels;
  for (size_t i = 0; i < n; ++i) {
    // With n = 8 and 3 connections, stubs 0 and 1 serve three channels each and stub 2 serves two.
    channels.push_back(std::make_shared<GrpcChannel>(stubs[i % stubs.size()], spec));
  }
  return channels;
}

}  // namespace morwick::loadgen
