// A raw TCP or Unix-socket client for sending malformed or partial requests in tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace morwick::testing {

class RawClient {
 public:
  static RawClient Tcp(int port) {
    RawClient c(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.connected_ = connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    return c;
  }
  static RawClient Unix(const std::string& path) {
    RawClient c(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    c.connected_ = connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    return c;
  }
  RawClient(RawClient&& other) noexcept : fd_(other.fd_), connected_(other.connected_) {
    other.fd_ = -1;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }

  bool connected() const { return connected_; }
  bool Send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  void CloseWrite() { shutdown(fd_, SHUT_WR); }
  // Reads until the server closes the connection or `timeout_ms` passes without data.
  std::string ReadAll(int timeout_ms = 5000) {
    timeval tv{.tv_sec = timeout_ms / 1000, .tv_usec = (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        closed_by_peer_ = n == 0;
        break;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  // Whether the last ReadAll ended because the server closed the connection.
  bool closed_by_peer() const { return closed_by_peer_; }

 private:
  explicit RawClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool connected_ = false;
  bool closed_by_peer_ = false;
};

}  // namespace morwick::testing
