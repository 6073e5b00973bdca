// gRPC channels: unary CertificateSigningRequestService/Create calls, over TLS on TCP
// or in plain text on a Unix socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "loadgen/channel.h"
#include "loadgen/workload.h"

namespace morwick::loadgen {

struct GrpcSpec {
  // "unix:PATH" (plain text) or "HOST:PORT" (TLS).
  std::string target;
  // The roots that verify a TLS server (a PEM file); gRPC's defaults when empty.
  std::string ca_file;
  std::string policy_name;
  std::string csr_pem;
  TokenSource tokens;
  std::chrono::nanoseconds timeout{std::chrono::seconds(10)};
};

// `n` channels spread round-robin over `connections` separate connections, so up
// to ceil(n / connections) calls share one connection as streams.
base::Result<std::vector<std::shared_ptr<Channel>>> NewGrpcChannels(
    std::shared_ptr<const GrpcSpec> spec, size_t n, size_t connections);

}  // namespace morwick::loadgen
