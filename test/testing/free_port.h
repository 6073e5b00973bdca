// TCP ports for servers that a test starts in another process (or restarts), so it cannot
// hold the listening socket itself.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace morwick::testing {

// The lowest port the kernel hands out to outgoing connections and to bind(0).
inline int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  range >> low;
  return low;
}

// A port free on 0.0.0.0 at the time of the call, chosen below the ephemeral range (so no
// outgoing connection, of this test or any other, takes it in the meantime) and reserved
// against every other test process on the machine by a lock that this process holds until
// it exits. Distinct on every call within a process. Throws when no port is left.
inline int FreePort() {
  const std::string dir = "/tmp/morwick-test-ports";
  ::mkdir(dir.c_str(), 01777);
  const int high = EphemeralLow();
  const int low = high > 11024 ? high - 10000 : 1024;
  std::mt19937 random(std::random_device{}());
  const int start = std::uniform_int_distribution<int>(low, high - 1)(random);
  for (int i = 0; i < high - low; ++i) {
    const int port = low + (start - low + i) % (high - low);
    const int lock = ::open((dir + "/" + std::to_string(port)).c_str(),
                            O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      continue;
    }
    // Without SO_REUSEADDR: a port with connections of an earlier server still in
    // TIME_WAIT counts as taken, since a server that does not set it could not bind.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(probe);
    if (free) return port;  // the lock stays held: released when the process exits
    ::close(lock);
  }
  throw std::runtime_error("no free TCP port below " + std::to_string(high));
}

}  // namespace morwick::testing
