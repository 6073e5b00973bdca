// The gRPC server's TCP listener hands over the connections whose client offers a
// version at or above the minimum, with the ClientHello read, refuses the others with
// a protocol_version alert, and releases each connection once its client has gone.
#include "api/tls_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "api/fixture.h"
#include "runtime/tls_client_hello.h"
#include "testing/eventually.h"

namespace morwick::api::grpcapi {
namespace {

using morwick::testing::Eventually;
using testing::Shell;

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

// A listener serving on its own thread; what it hands over is kept and closed.
class Serving {
 public:
  explicit Serving(int min_version) : listener_(log::Logger(), min_version) {
    auto address = listener_.Listen(0);
    EXPECT_TRUE(address.has_value()) << address.error().message();
    port_ = address ? address->port : 0;
    thread_ = std::thread([this] {
      EXPECT_TRUE(listener_
                      .Serve([this](int fd, std::string received) {
                        std::lock_guard lock(mu_);
                        handed_.push_back(std::move(received));
                        close(fd);
                        return true;
                      })
                      .has_value());
    });
  }
  ~Serving() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    listener_.Shutdown(/*close_connections=*/true);
    thread_.join();
  }

  // What openssl s_client with `flags` reports.
  std::string Client(const std::string& flags) {
    return Shell("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                 " -servername localhost -alpn h2 " + flags + " </dev/null 2>&1");
  }
  std::vector<std::string> handed() {
    std::lock_guard lock(mu_);
    return handed_;
  }
  int port() const { return port_; }
  TLSListener& listener() { return listener_; }

 private:
  TLSListener listener_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> handed_;
};

TEST(TLSListenerTest, HandsOverClientsOfferingTheMinimum) {
  struct Case {
    int min_version;
    std::string flags;
    bool handed;
  };
  const std::vector<Case> cases = {
      {772, "", true},        {772, "-tls1_3", true}, {772, "-tls1_2", false},
      {771, "-tls1_2", true}, {771, "", true},
  };
  for (const Case& c : cases) {
    Serving serving(c.min_version);
    const std::string out = serving.Client(c.flags);
    const std::vector<std::string> handed = serving.handed();
    if (c.handed) {
      ASSERT_EQ(handed.size(), 1u) << c.min_version << c.flags << out;
      auto hello = runtime::ParseClientHello(handed[0]);
      ASSERT_TRUE(hello.has_value() && hello->has_value()) << c.min_version << c.flags;
    } else {
      EXPECT_TRUE(handed.empty()) << c.min_version << c.flags;
      EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
    }
  }
}

TEST(TLSListenerTest, ReleasesConnections) {
  Serving serving(772);
  // A client that is not speaking TLS, and one that leaves before its ClientHello.
  EXPECT_EQ(Shell("printf 'GET / HTTP/1.1\\r\\n\\r\\n' | timeout 10 curl -s telnet://127.0.0.1:" +
                  std::to_string(serving.port()) + " >/dev/null; echo $?"),
            "0\n");
  close(Connect(serving.port()));
  EXPECT_TRUE(Eventually([&] { return serving.listener().OpenConnections() == 0; }))
      << serving.listener().OpenConnections();
  EXPECT_TRUE(serving.handed().empty());

  // A client still connected when the listener stops is released by the shutdown.
  const int idle = Connect(serving.port());
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(Eventually([&] { return serving.listener().OpenConnections() == 1; }));
  serving.Stop();
  EXPECT_EQ(serving.listener().OpenConnections(), 0u);
  close(idle);
}

}  // namespace
}  // namespace morwick::api::grpcapi
