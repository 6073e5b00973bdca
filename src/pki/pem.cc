/*
 * Reads and writes PEM text. DecodePem looks for BEGIN markers at line starts and lets DecodeAt
 * try each one; DecodeAt collects the body up to the matching END line and decodes it in one go. A
 * failed try costs only that marker, since the search resumes right behind it. EncodePem writes
 * the same layout without headers.
 */
#include "pki/pem.h"

#include <openssl/crypto.h>

#include "base/base64.h"

namespace morwick::pki {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The line starting at `pos` (without its line break) and the position after it.
std::string_view LineAt(std::string_view data, size_t pos, size_t* next) {
  size_t end = data.find('\n', pos);
  if (end == std::string_view::npos) {
    *next = data.size();
    end = data.size();
  } else {
    *next = end + 1;
  }
  std::string_view line = data.substr(pos, end - pos);
  // One carriage return is dropped, so "a\r\nb" gives "a" with the next position at 3.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decodes the block whose BEGIN line starts at `begin`; nullopt when malformed.
std::optional<PemBlock> DecodeAt(std::string_view data, size_t begin, size_t* after) {
  size_t pos = 0;
  std::string_view line = TrimSpace(LineAt(data, begin, &pos));
  // The line needs at least 11 + 5 = 16 characters, or the subtraction below would wrap around.
  // Exactly 16 gives an empty type.
  if (line.size() < kBegin.size() + kDashes.size() || !line.ends_with(kDashes)) return std::nullopt;
  PemBlock block;
  block.type =
      std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));

  const std::string end_line = std::string(kEnd) + block.type + std::string(kDashes);
  std::string body;
  bool in_headers = true;
  while (pos < data.size()) {
    size_t next = 0;
    std::string_view l = TrimSpace(LineAt(data, pos, &next));
    pos = next;
    // Must come before the marker test below, which would otherwise reject the block's own END
    // line.
    if (l == end_line) {
      auto bytes = base::Base64Decode(body, base::kStdBase64);
      OPENSSL_cleanse(body.data(), body.size());
      if (!bytes) return std::nullopt;
      block.bytes = std::move(*bytes);
      *after = pos;
      return block;
    }
    // A new BEGIN or an END of another type abandons this block; DecodePem can still find the
    // inner BEGIN.
    if (l.starts_with(kBegin) || l.starts_with(kEnd)) return std::nullopt;
    // Headers ("Name: value") may precede the body, ended by an empty line.
    if (in_headers) {
      // Base64 has no colon, so a colon marks a header line. The first line without one ends the
      // headers for good.
      if (l.find(':') != std::string_view::npos) continue;
      in_headers = false;
      if (l.empty()) continue;
    }
    for (char c : l) {
      if (c != ' ' && c != '\t') body.push_back(c);
    }
  }
  OPENSSL_cleanse(body.data(), body.size());
  return std::nullopt;
}

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest) {
  size_t search = 0;
  while (true) {
    size_t begin = data.find(kBegin, search);
    if (begin == std::string_view::npos) return std::nullopt;
    // The marker must start a line.
    if (begin > 0 && data[begin - 1] != '\n') {
      search = begin + kBegin.size();
      continue;
    }
    size_t after = 0;
    if (auto block = DecodeAt(data, begin, &after)) {
      if (rest != nullptr) *rest = data.substr(after);
      return block;
    }
    // Resuming after the marker rather than after the bad block keeps well-formed blocks further
    // on reachable.
    search = begin + kBegin.size();
  }
}

std::string EncodePem(std::string_view type, std::span<const uint8_t> bytes) {
  std::string b64 = base::Base64Encode(bytes, base::kStdBase64);
  std::string out;
  // Markers, dashes and their line breaks take 32 characters and a partial last line one more
  // break, so 40 is enough to avoid reallocation.
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).push_back('\n');
  // append stops at the end of the text, so 100 characters give lines of 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).push_back('\n');
  }
  out.append(kEnd).append(type).append(kDashes).push_back('\n');
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

}  // namespace morwick::pki
