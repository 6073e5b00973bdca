/*
 * Loads secrets from small files and does the address arithmetic for CIDR networks. Both file
 * readers cap the size, trim white space and wipe the text buffers they no longer need.
 * ParseIPNetwork puts IPv4 and IPv6 prefixes on one 128-bit scale, so Contains and Within need no
 * case per address family, and GuardedNetworks builds its list through that same parser.
 */
#include "config/acme_settings.h"

#include <charconv>
#include <string>

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "base/secret.h"

namespace morwick::config {

base::Result<std::vector<uint8_t>> ReadHMACKeyFile(std::string_view path) {
  auto text = base::ReadFile(path, kMaxHMACKeyFileSize);
  if (!text) return base::Fail(text.error());
  std::string trimmed = *text;
  base::CleanseString(*text);
  const size_t first = trimmed.find_first_not_of(" \t\r\n");
  const size_t last = trimmed.find_last_not_of(" \t\r\n");
  // This is a view into `trimmed`, so it must not be used once that string is wiped below.
  std::string_view key = first == std::string::npos
                             ? std::string_view()
                             : std::string_view(trimmed).substr(first, last - first + 1);
  // The last character picks the decoder: a 16-byte key may come as 22 characters, or as 24 ending
  // in "==".
  const bool padded = key.ends_with('=');
  auto decoded = base::Base64Decode(key, padded ? base::kUrlBase64 : base::kRawUrlBase64);
  base::CleanseString(trimmed);
  if (!decoded) return base::Fail("not base64url: %s", decoded.error());
  if (decoded->size() < kMinHMACKeyBytes) {
    return base::Fail("key of %d bytes is shorter than %d bytes", decoded->size(),
                      kMinHMACKeyBytes);
  }
  return decoded;
}

base::Result<std::string> ReadPostgresConnectionFile(std::string_view path) {
  auto text = base::ReadFile(path, kMaxConnectionFileSize);
  if (!text) return base::Fail(text.error());
  const size_t first = text->find_first_not_of(" \t\r\n");
  const size_t last = text->find_last_not_of(" \t\r\n");
  std::string trimmed =
      first == std::string::npos ? std::string() : text->substr(first, last - first + 1);
  base::CleanseString(*text);
  if (trimmed.empty()) return base::Fail("file is empty");
  return trimmed;
}

bool IPNetwork::Contains(const pki::IPAddress& ip) const {
  for (int bit = 0; bit < prefix_bits; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((ip[bit / 8] & mask) != (base[bit / 8] & mask)) return false;
  }
  return true;
}

bool IPNetwork::Within(const IPNetwork& outer) const {
  return prefix_bits >= outer.prefix_bits && outer.Contains(base);
}

base::Result<IPNetwork> ParseIPNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  auto ip = pki::ParseIPAddress(text.substr(0, slash));
  if (!ip) return base::Fail("invalid network %q", text);
  const int offset = pki::IsIPv4(*ip) ? 96 : 0;
  int bits = 128 - offset;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // The whole rest must be a number in range: "/", "/8x", "/-1" and, for IPv4, "/33" are
    // refused.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || bits < 0 ||
        bits > 128 - offset) {
      return base::Fail("invalid network %q", text);
    }
  }
  IPNetwork network{*ip, bits + offset};
  // Host bits are cleared, as "10.1.2.3/8" means 10.0.0.0/8.
  for (int bit = network.prefix_bits; bit < 128; ++bit) {
    network.base[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  return network;
}

const std::vector<IPNetwork>& GuardedNetworks() {
  // Built once, on the first call. Results are dereferenced unchecked, so each literal must be one
  // that ParseIPNetwork accepts.
  static const std::vector<IPNetwork> networks = [] {
    std::vector<IPNetwork> out;
    for (const char* text : {"127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10",
                             "fd00:ec2::254/128", "0.0.0.0/32", "::/128"}) {
      out.push_back(*ParseIPNetwork(text));
    }
    return out;
  }();
  return networks;
}

}  // namespace morwick::config
