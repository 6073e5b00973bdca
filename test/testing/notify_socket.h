// A datagram socket in the place of the service manager's notify socket (the
// NOTIFY_SOCKET of a Type=notify unit), keeping every message it receives.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace morwick::testing {

// Thread safety: one test thread.
class NotifySocket {
 public:
  // Binds at `path`, writable by every user so that a child running as another user
  // can send to it.
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
             ::chmod(path_.c_str(), 0666) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // Every message so far, in arrival order.
  const std::vector<std::string>& Messages() {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0;) {
      messages_.emplace_back(buffer, static_cast<size_t>(n));
    }
    return messages_;
  }
  // The message after the last one Next returned, waiting up to `timeout_ms` for it;
  // "" when none arrives.
  std::string Next(int timeout_ms = 30000) {
    while (Messages().size() <= next_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, timeout_ms) <= 0) return "";
    }
    return messages_[next_++];
  }
  // The position of the first message at or after `from` that starts with `prefix`;
  // -1 when there is none yet.
  int Find(const std::string& prefix, int from = 0) {
    const std::vector<std::string>& all = Messages();
    for (size_t i = static_cast<size_t>(from); i < all.size(); ++i) {
      if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  const std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> messages_;
  size_t next_ = 0;
};

}  // namespace morwick::testing
