// IP addresses in their 16-byte form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morwick::pki {

// A 16-byte IP address; IPv4 addresses are held in IPv4-mapped form (::ffff:a.b.c.d).
using IPAddress = std::array<uint8_t, 16>;

// Parses dotted-decimal IPv4 or textual IPv6 (no zones); nullopt otherwise.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

// The standard text: dotted quad for IPv4-mapped addresses, RFC 5952 otherwise.
std::string IPAddressString(const IPAddress& ip);

// True for an IPv4-mapped address.
bool IsIPv4(const IPAddress& ip);

}  // namespace morwick::pki
