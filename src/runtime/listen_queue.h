// The connections that wait in a listener's queue: completed by the system, not yet
// accepted by the server.
#pragma once

#include <boost/system/error_code.hpp>
#include <vector>

namespace morwick::runtime {

// Accepts every connection waiting in `acceptor`'s listen queue without waiting for
// more, in the order they arrived, and leaves the acceptor as it was. At shutdown a
// server serves these before it closes the listener, which would otherwise reset them:
// their clients had already connected, and some had sent a request.
// REQUIRES: the acceptor is open and listening; no other task uses it meanwhile.
template <class Acceptor>
std::vector<typename Acceptor::protocol_type::socket> TakeWaitingConnections(Acceptor& acceptor) {
  std::vector<typename Acceptor::protocol_type::socket> taken;
  boost::system::error_code ec;
  const bool was_non_blocking = acceptor.non_blocking();
  acceptor.non_blocking(true, ec);
  if (ec) return taken;
  for (;;) {
    typename Acceptor::protocol_type::socket socket(acceptor.get_executor());
    acceptor.accept(socket, ec);
    if (ec) break;  // would block: the queue is empty (or the acceptor failed)
    taken.push_back(std::move(socket));
  }
  acceptor.non_blocking(was_non_blocking, ec);
  return taken;
}

}  // namespace morwick::runtime
