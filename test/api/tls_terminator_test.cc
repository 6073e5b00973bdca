// The gRPC TLS terminator releases each connection once its client has gone, and, once
// destroyed, the TLS settings and the signer behind them.
#include "api/tls_terminator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/fixture.h"
#include "api/issuing.h"
#include "api/servers.h"
#include "api/tls_manager.h"
#include "testing/eventually.h"

namespace morwick::api::grpcapi {
namespace {

using testing::RecordingManager;
using testing::Shell;

using morwick::testing::Eventually;

// A TCP connection to 127.0.0.1:`port` that sends nothing; -1 on failure.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(TLSTerminatorTest, ReleasesConnectionsAndItsSettings) {
  testing::Issuing issuing;
  RecordingManager manager;
  auto tls = RegisterTLS(log::Logger(), "grpc", manager, issuing.signer,
                         config::TLSServerSettings{{"localhost"}, "", std::nullopt}, false);
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  testing::Running running(manager, {"server/grpc/tls"});
  std::weak_ptr<runtime::TlsConfigProvider> settings = *tls;

  grpc::ServerBuilder builder;
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  {
    TLSTerminator terminator(log::Logger(), std::move(*tls));
    auto address = terminator.Listen(0);
    ASSERT_TRUE(address.has_value()) << address.error().message();
    const int port = address->port;
    std::thread serving([&] { EXPECT_TRUE(terminator.Serve(server.get()).has_value()); });

    // Clients that complete a handshake and leave, and one that leaves before it.
    for (int i = 0; i < 3; ++i) {
      const std::string out =
          Shell("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                " -servername localhost -alpn h2 </dev/null 2>&1");
      EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
    }
    close(Connect(port));
    EXPECT_TRUE(Eventually([&] { return terminator.OpenConnections() == 0; }))
        << terminator.OpenConnections();

    // A client still connected when the server stops is released by the shutdown.
    const int idle = Connect(port);
    ASSERT_GE(idle, 0);
    EXPECT_TRUE(Eventually([&] { return terminator.OpenConnections() == 1; }));
    terminator.Shutdown(/*close_connections=*/false);
    server->Shutdown();
    terminator.Shutdown(/*close_connections=*/true);
    serving.join();
    EXPECT_EQ(terminator.OpenConnections(), 0u);
    close(idle);
  }
  EXPECT_TRUE(settings.expired());
}

}  // namespace
}  // namespace morwick::api::grpcapi
