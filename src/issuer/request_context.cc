/*
 * Carries two audit values in the request context, each under its own key, and derives an
 * interface name when none was stored. The add functions keep the first value, so a later layer
 * cannot replace what an earlier one set.
 */
#include "issuer/request_context.h"

#include "base/net_addr.h"

namespace morwick::issuer {
namespace {

struct Identity {
  std::string value;
};
struct InterfaceName {
  std::string value;
};

const base::ContextKey<Identity> kIdentityKey{"issuer-requester-identity"};
const base::ContextKey<InterfaceName> kInterfaceKey{"issuer-request-interface"};

}  // namespace

base::Context AddIdentityToContext(const base::Context& ctx, std::string identity) {
  // Adding "a" and then "b" leaves "a".
  if (ctx.Value(kIdentityKey) != nullptr) return ctx;
  return base::WithValue(ctx, kIdentityKey, Identity{std::move(identity)});
}

base::Context AddInterfaceToContext(const base::Context& ctx, std::string interface_name) {
  if (ctx.Value(kInterfaceKey) != nullptr) return ctx;
  return base::WithValue(ctx, kInterfaceKey, InterfaceName{std::move(interface_name)});
}

const std::string* IdentityFromContext(const base::Context& ctx) {
  const Identity* identity = ctx.Value(kIdentityKey);
  // Points into the stored value and is not a copy, so it must not outlive the context's hold on
  // it.
  return identity != nullptr ? &identity->value : nullptr;
}

std::string ProtocolFromContext(const base::Context& ctx, const log::Logger& logger) {
  if (const InterfaceName* name = ctx.Value(kInterfaceKey)) return name->value;
  std::string protocol = "unknown";
  const base::NetAddr* local = ctx.Value(base::kHTTPLocalAddrKey);
  if (local != nullptr) {
    if (local->network == "unix") {
      protocol = "rest:uds";
    } else if (local->network.starts_with("tcp")) {
      protocol = "rest:tcp";
    }
  }
  // Tested after the HTTP address so that a recognised gRPC peer overrides it: a TCP listener
  // address with a "unix" peer gives "grpc:uds". A peer on another network leaves the HTTP result
  // in place.
  const base::NetAddr* peer = ctx.Value(base::kGRPCPeerKey);
  if (peer != nullptr) {
    if (peer->network.starts_with("tcp")) {
      protocol = "grpc:tcp";
    } else if (peer->network == "unix") {
      protocol = "grpc:uds";
    }
  }
  // Also reached when an address is present but its network is neither "unix" nor TCP, which is
  // why the addresses are logged.
  if (protocol == "unknown") {
    logger.Error(nullptr,
                 "protocolFromContext (audit logs): could not determine protocol from context",
                 "httpLocalAddr", local != nullptr ? local->address : "<nil>", "grpcPeerAddr",
                 peer != nullptr ? peer->address : "<nil>");
  }
  return protocol;
}

}  // namespace morwick::issuer
