// Network addresses that request contexts carry: the local address of the HTTP
// listener that accepted a request, and the peer of a gRPC call.
#pragma once

#include <string>

#include "base/context.h"

namespace morwick::base {

struct NetAddr {
  std::string network;  // "tcp", "tcp4", "tcp6" or "unix"
  std::string address;  // "host:port" or a socket path
  std::string String() const { return address; }
};

// Set by the HTTP servers on each request context: the listener's local address.
inline const ContextKey<NetAddr> kHTTPLocalAddrKey{"http-local-addr"};
// Set by the gRPC server on each call context: the calling peer.
inline const ContextKey<NetAddr> kGRPCPeerKey{"grpc-peer"};

}  // namespace morwick::base
