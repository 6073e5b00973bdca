// Values that entry points put into request contexts for the issuer.
#pragma once

#include <string>

#include "base/context.h"
#include "log/logger.h"

namespace morwick::issuer {

// A context carrying the requester identity (used in audit records in place of
// the token's identity). If `ctx` already carries one, it is returned unchanged.
base::Context AddIdentityToContext(const base::Context& ctx, std::string identity);
// A context carrying the request interface ("cert-manager", "kubernetes-csr").
// If `ctx` already carries one, it is returned unchanged.
base::Context AddInterfaceToContext(const base::Context& ctx, std::string interface_name);

// The requester identity set by AddIdentityToContext, or nullptr.
const std::string* IdentityFromContext(const base::Context& ctx);

// The audit interface of a request: the interface set by AddInterfaceToContext;
// else "grpc:tcp"/"grpc:uds" for a gRPC peer, "rest:tcp"/"rest:uds" for an HTTP
// listener address; else "unknown", after logging an error through `logger`.
std::string ProtocolFromContext(const base::Context& ctx, const log::Logger& logger);

}  // namespace morwick::issuer
