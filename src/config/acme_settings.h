// Values of the acme section that both validation and the ACME server read: the
// external accounts' HMAC key files and the networks that validation may reach.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pki/ip_address.h"

namespace morwick::config {

// Largest HMAC key file read.
inline constexpr size_t kMaxHMACKeyFileSize = 4096;
// Shortest HMAC key accepted (RFC 8555 asks for HS256: 256 bits are its block's worth).
inline constexpr size_t kMinHMACKeyBytes = 16;

// Reads the HMAC key of an external account: one line of base64url (padded or not),
// surrounding white space ignored, at least kMinHMACKeyBytes once decoded. The key is a
// secret: the errors never hold it. Errors: the file's, "not base64url: %s",
// "key of %d bytes is shorter than %d bytes".
base::Result<std::vector<uint8_t>> ReadHMACKeyFile(std::string_view path);

// Largest PostgreSQL connection string file read.
inline constexpr size_t kMaxConnectionFileSize = 4096;

// Reads a PostgreSQL connection string from a file: its content, surrounding white
// space removed. The string may hold a password: the errors never hold it.
// Errors: the file's, "file is empty".
base::Result<std::string> ReadPostgresConnectionFile(std::string_view path);

// An IP network in CIDR notation, held like pki::IPAddress in 16-byte form (an IPv4
// network's prefix counts the 96 bits of the mapped prefix).
// Thread safety: a plain value.
struct IPNetwork {
  pki::IPAddress base{};
  int prefix_bits = 0;  // of 128

  bool Contains(const pki::IPAddress& ip) const;
  // True when every address of `this` lies in `outer`.
  bool Within(const IPNetwork& outer) const;
};

// "10.0.0.0/8", "fd00::/8", or a single address ("127.0.0.1" is /32, "::1" /128).
// Errors: "invalid network %q".
base::Result<IPNetwork> ParseIPNetwork(std::string_view text);

// The networks that validation never reaches unless a configured network lies inside
// one: loopback (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10), the cloud
// metadata addresses (169.254.169.254, fd00:ec2::254), and the unspecified addresses.
const std::vector<IPNetwork>& GuardedNetworks();

}  // namespace morwick::config
