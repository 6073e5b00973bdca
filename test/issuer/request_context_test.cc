/*
 * Tests values that travel in a request Context and the translation of base::Error into a gRPC
 * status. The context tests start from Context::Background(), assign the result of each Add or
 * WithValue call back to ctx, and then read an identity or a protocol string out of it. Where log
 * output matters, a CaptureSink is placed behind the Logger so that the entries can be counted.
 */
#include "issuer/request_context.h"

#include <gtest/gtest.h>

#include "base/net_addr.h"
#include "capture_sink.h"
#include "issuer/errors.h"

namespace morwick::issuer {
namespace {

using base::Context;

TEST(RequestContextTest, FirstSetterWins) {
  Context ctx = AddIdentityToContext(Context::Background(), "system:serviceaccount:a");
  ctx = AddIdentityToContext(ctx, "other");
  ASSERT_NE(IdentityFromContext(ctx), nullptr);
  EXPECT_EQ(*IdentityFromContext(ctx), "system:serviceaccount:a");
  // Adding an identity leaves Background() itself unchanged, and a lookup without one gives null
  // rather than an empty string.
  EXPECT_EQ(IdentityFromContext(Context::Background()), nullptr);

  ctx = AddInterfaceToContext(ctx, "cert-manager");
  ctx = AddInterfaceToContext(ctx, "kubernetes-csr");
  // No address is stored in ctx here, so the answer can come only from the interface name that was
  // added first.
  EXPECT_EQ(ProtocolFromContext(ctx, log::Logger()), "cert-manager");
}

TEST(RequestContextTest, ProtocolFromAddresses) {
  const base::NetAddr tcp{"tcp", "127.0.0.1:8443"};
  const base::NetAddr tcp6{"tcp6", "[::1]:8443"};
  const base::NetAddr uds{"unix", "/run/morwick.sock"};
  const base::NetAddr other{"udp", "x"};
  struct Case {
    const base::NetAddr* http;
    const base::NetAddr* grpc;
    const char* want;
  } cases[] = {
      {&tcp, nullptr, "rest:tcp"},   {&uds, nullptr, "rest:uds"}, {nullptr, &tcp6, "grpc:tcp"},
      {nullptr, &uds, "grpc:uds"},   {&tcp, &uds, "grpc:uds"},    {&other, nullptr, "unknown"},
      {nullptr, nullptr, "unknown"},
  };
  // When both addresses are present the gRPC peer decides: tcp for HTTP with a unix peer gives
  // "grpc:uds". Both "tcp" and "tcp6" are reported as tcp, while "udp" counts as unknown, just
  // like having no address.
  for (const Case& c : cases) {
    Context ctx = Context::Background();
    if (c.http != nullptr) ctx = base::WithValue(ctx, base::kHTTPLocalAddrKey, *c.http);
    if (c.grpc != nullptr) ctx = base::WithValue(ctx, base::kGRPCPeerKey, *c.grpc);
    auto sink = std::make_shared<CaptureSink>();
    EXPECT_EQ(ProtocolFromContext(ctx, log::Logger(sink)), c.want);
    const bool unknown = std::string(c.want) == "unknown";
    ASSERT_EQ(sink->entries().size(), unknown ? 1u : 0u) << c.want;
    if (unknown) {
      EXPECT_EQ(sink->entries()[0].message,
                "protocolFromContext (audit logs): could not determine protocol from context");
    }
  }
}

TEST(GRPCErrorTest, MapsOnlyUnwrappedKinds) {
  struct Case {
    base::Error err;
    GRPCCode code;
  } cases[] = {
      {NewBadRequest("bad"), GRPCCode::kInvalidArgument},
      {NewUnauthenticated("who"), GRPCCode::kUnauthenticated},
      {NewPermissionDenied("no"), GRPCCode::kPermissionDenied},
      {base::Error("plain"), GRPCCode::kInternal},
      {base::Errorf("outer: %w", NewBadRequest("bad")), GRPCCode::kInternal},
  };
  // Wrapping hides the kind: a bad request inside "outer: %w" maps to kInternal, not
  // kInvalidArgument, yet the status still carries the full outer message.
  for (const Case& c : cases) {
    GRPCStatus status = GRPCError(c.err);
    EXPECT_EQ(status.code, c.code) << c.err.message();
    EXPECT_EQ(status.message, c.err.message());
  }
}

}  // namespace
}  // namespace morwick::issuer
