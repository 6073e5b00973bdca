// The protocol versions a TLS client offers, read from the ClientHello it sends first
// (RFC 8446 4.1.2 and 4.2.1, RFC 5246 7.4.1.2), before any TLS library sees the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morwick::runtime {

// The most bytes, record headers included, read for one ClientHello; a longer one is
// refused.
inline constexpr size_t kMaxClientHelloBytes = 1 << 16;

struct ClientHello {
  // The client_version field: the highest version a client without the
  // supported_versions extension offers.
  uint16_t legacy_version = 0;
  // The supported_versions extension as sent (GREASE values included); empty when
  // absent.
  std::vector<uint16_t> supported_versions;
};

// Reads the ClientHello at the start of `received`, the first bytes of a connection:
// handshake records whose fragments hold the ClientHello message (one record, or
// several when the client splits it). Bytes after the message are ignored.
// Returns nullopt while more bytes are needed.
// Errors: "not a TLS handshake record", "not a ClientHello", "malformed ClientHello",
// "ClientHello larger than 65536 bytes".
base::Result<std::optional<ClientHello>> ParseClientHello(std::string_view received);

// The version a server supporting TLS 1.2 and 1.3 negotiates with this client:
// 772 (TLS 1.3) or 771 (TLS 1.2) when offered, else 0. With supported_versions the
// client offers exactly the versions listed; without, every version up to
// legacy_version, which cannot reach TLS 1.3.
uint16_t NegotiatedVersion(const ClientHello& hello);

}  // namespace morwick::runtime
