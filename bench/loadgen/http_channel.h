// HTTP/1.1 channels with keep-alive: one connection per channel, over a Unix socket,
// plain TCP or TCP with TLS 1.3.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "loadgen/channel.h"
#include "loadgen/workload.h"

namespace morwick::loadgen {

struct HttpTarget {
  enum class Kind { kUnix, kTcp, kTls };
  Kind kind = Kind::kTcp;
  std::string socket_path;  // kUnix
  std::string host;         // kTcp, kTls: a name or an address
  std::string port;
};

// "unix:PATH", "http://HOST:PORT" or "https://HOST:PORT".
base::Result<HttpTarget> ParseHttpTarget(std::string_view text);

// What every request of the run sends.
struct HttpRequestSpec {
  std::string path;
  std::string body;  // JSON
  // The bearer token's source; no Authorization header when it yields nothing.
  TokenSource tokens;
  std::chrono::nanoseconds timeout{std::chrono::seconds(10)};
  // The roots that verify a TLS server (a PEM file); the system's when empty.
  std::string ca_file;
  // Counts the requests sent once more, as HTTP clients do, on a new connection because
  // the kept-alive one they were sent on closed before any byte of an answer (a server
  // closing an idle connection as the request went out). Not counted when null.
  std::shared_ptr<std::atomic<uint64_t>> resent;
};

// `n` channels whose I/O runs on `io`. Connections open on the first Send.
base::Result<std::vector<std::shared_ptr<Channel>>> NewHttpChannels(
    boost::asio::io_context& io, const HttpTarget& target,
    std::shared_ptr<const HttpRequestSpec> spec, size_t n);

}  // namespace morwick::loadgen
