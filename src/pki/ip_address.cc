/*
 * Converts IP addresses between text and 16 bytes, with IPv4 in the last four behind a fixed
 * prefix.
 */
#include "pki/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace morwick::pki {
namespace {

constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool IsIPv4(const IPAddress& ip) {
  return std::equal(std::begin(kV4Prefix), std::end(kV4Prefix), ip.begin());
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating null, so the longest text accepted is one character
  // shorter.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IPAddress ip{};
  if (inet_pton(AF_INET, s.c_str(), ip.data() + 12) == 1) {
    std::copy(std::begin(kV4Prefix), std::end(kV4Prefix), ip.begin());
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

std::string IPAddressString(const IPAddress& ip) {
  char buf[INET6_ADDRSTRLEN];
  if (IsIPv4(ip)) {
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof(buf));
  } else {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf));
  }
  return buf;
}

}  // namespace morwick::pki
