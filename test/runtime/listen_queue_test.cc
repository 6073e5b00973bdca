#include "runtime/listen_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <string>

namespace morwick::runtime {
namespace {

namespace net = boost::asio;

// Clients whose connections the system completed while nobody accepted are all taken,
// in their order, each joined to its client; then the queue is empty and taking
// returns at once, and the acceptor blocks again as before.
template <class Protocol>
void TakesEveryWaitingConnection(typename Protocol::acceptor& acceptor,
                                 const typename Protocol::endpoint& endpoint) {
  net::io_context& io = static_cast<net::io_context&>(acceptor.get_executor().context());
  std::vector<typename Protocol::socket> clients;
  for (char id : std::string("abc")) {
    clients.emplace_back(io);
    clients.back().connect(endpoint);
    net::write(clients.back(), net::buffer(&id, 1));
  }
  auto taken = TakeWaitingConnections(acceptor);
  ASSERT_EQ(taken.size(), 3u);
  for (size_t i = 0; i < taken.size(); ++i) {
    char id = 0;
    net::read(taken[i], net::buffer(&id, 1));
    EXPECT_EQ(id, "abc"[i]);
  }
  EXPECT_TRUE(TakeWaitingConnections(acceptor).empty());
  EXPECT_FALSE(acceptor.non_blocking());
}

TEST(ListenQueueTest, TakesWaitingUnixConnections) {
  net::io_context io;
  const std::string path = std::filesystem::temp_directory_path() /
                           ("listen_queue_test_" + std::to_string(::getpid()) + ".sock");
  ::unlink(path.c_str());
  net::local::stream_protocol::endpoint endpoint(path);
  net::local::stream_protocol::acceptor acceptor(io, endpoint);
  TakesEveryWaitingConnection<net::local::stream_protocol>(acceptor, endpoint);
  ::unlink(path.c_str());
}

TEST(ListenQueueTest, TakesWaitingTcpConnections) {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  TakesEveryWaitingConnection<net::ip::tcp>(acceptor, acceptor.local_endpoint());
}

}  // namespace
}  // namespace morwick::runtime
