/*
 * Makes, reads and prints 16-byte UUIDs. NewV4 fills the bytes at random and NewV5 derives them
 * from a hash, after which both overwrite the version and variant bits. Parse reduces its accepted
 * forms to either 32 bare digits or the 36-character hyphenated form, and String writes the latter
 * back.
 */
#include "base/uuid.h"

#include <openssl/rand.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "base/format.h"

namespace morwick::base {
namespace {

// Does not validate: the text must be lower-case hex digits and hyphens, as in the literals below.
// `n` counts digits, not characters, so hyphens do not shift the bytes.
constexpr Uuid MakeConst(const char* hex) {
  std::array<uint8_t, 16> b{};
  int n = 0;
  auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (const char* p = hex; *p != '\0' && n < 32; ++p) {
    if (*p == '-') continue;
    if (n % 2 == 0) b[n / 2] = static_cast<uint8_t>(val(*p) << 4);
    else b[n / 2] |= static_cast<uint8_t>(val(*p));
    ++n;
  }
  return Uuid(b);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const Uuid Uuid::kNamespaceDNS = MakeConst("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
const Uuid Uuid::kNamespaceURL = MakeConst("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
const Uuid Uuid::kNamespaceOID = MakeConst("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
const Uuid Uuid::kNamespaceX500 = MakeConst("6ba7b814-9dad-11d1-80b4-00c04fd430c8");

Uuid Uuid::NewV4() {
  std::array<uint8_t, 16> b{};
  // There is no error result to return, and going on would hand out an ID that is not random.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  // The high four bits become the version and the low four stay: 0xAB turns into 0x4B.
  b[6] = (b[6] & 0x0F) | 0x40;
  // The top two bits become binary 10, the RFC 4122 variant, so 0xFF turns into 0xBF.
  b[8] = (b[8] & 0x3F) | 0x80;
  return Uuid(b);
}

Uuid Uuid::NewV5(const Uuid& name_space, std::string_view name) {
  // The hash covers the namespace's 16 raw bytes, not its text, followed by the name; equal inputs
  // therefore give equal UUIDs.
  std::string input(name_space.bytes_.begin(), name_space.bytes_.end());
  input.append(name);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha1(), nullptr) != 1) {
    std::abort();
  }
  std::array<uint8_t, 16> b{};
  // SHA-1 yields 20 bytes, of which the last four are dropped.
  std::copy(digest, digest + 16, b.begin());
  b[6] = (b[6] & 0x0F) | 0x50;
  b[8] = (b[8] & 0x3F) | 0x80;
  return Uuid(b);
}

Result<Uuid> Uuid::Parse(std::string_view text) {
  std::string_view s = text;
  // The length alone selects the form: 45 is the 9-character prefix plus 36, and 38 is 36 plus two
  // braces.
  switch (s.size()) {
    case 36:
      break;
    case 45:
      if (s.substr(0, 9) != "urn:uuid:") return Fail("invalid urn prefix: %q", s.substr(0, 9));
      s.remove_prefix(9);
      break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return Fail("invalid UUID format");
      s = s.substr(1, 36);
      break;
    case 32: {
      std::array<uint8_t, 16> b{};
      for (size_t i = 0; i < 16; ++i) {
        const int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return Fail("invalid UUID format");
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return Uuid(b);
    }
    default:
      return Fail("invalid UUID length: %d", static_cast<int64_t>(text.size()));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return Fail("invalid UUID format");
  }
  std::array<uint8_t, 16> b{};
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    // Every group has an even number of digits, so a pair never straddles a checked hyphen or runs
    // past the end. A hyphen anywhere else yields -1 and fails.
    const int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid UUID format");
    b[n++] = static_cast<uint8_t>(hi << 4 | lo);
    ++i;
  }
  return Uuid(b);
}

std::string Uuid::String() const {
  std::string hex = HexEncode(bytes_);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool Uuid::IsNil() const { return *this == Uuid(); }

}  // namespace morwick::base
