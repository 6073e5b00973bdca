/*
 * Works out which protocol versions a connecting client offers from the raw bytes it sends first,
 * and picks the one to negotiate. ParseClientHello strips the record headers and joins the
 * fragments until one whole handshake message is there, then ParseBody walks its fields with a
 * Reader. No state is kept between calls, so the caller passes everything received so far each
 * time and tries again with more on nullopt. NegotiatedVersion works on the parsed result alone.
 */
#include "runtime/tls_client_hello.h"

#include <algorithm>
#include <string>

#include "base/format.h"

namespace morwick::runtime {
namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecordFragment = 1 << 14;
constexpr uint8_t kClientHelloMessage = 1;
constexpr size_t kMessageHeader = 4;
constexpr uint16_t kSupportedVersionsExtension = 43;
constexpr uint16_t kTLS12 = 0x0303;
constexpr uint16_t kTLS13 = 0x0304;

// Reads big-endian fields off the front of a byte string; every read fails once the
// bytes run out, and the reader stays failed.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool U8(uint8_t* out) {
    std::string_view b;
    if (!Bytes(1, &b)) return false;
    *out = static_cast<uint8_t>(b[0]);
    return true;
  }
  bool U16(uint16_t* out) {
    std::string_view b;
    // The bytes go through uint8_t because char may be signed and a byte of 0x80 or more would
    // spread its sign over the upper bits. The bytes 03 04 give 0x0304.
    if (!Bytes(2, &b)) return false;
    *out = static_cast<uint16_t>(static_cast<uint8_t>(b[0]) << 8 | static_cast<uint8_t>(b[1]));
    return true;
  }
  bool Bytes(size_t n, std::string_view* out) {
    // The assignment doubles as the false result. A failed read consumes nothing, but ok_ stays
    // false so that a shorter read cannot succeed afterwards at the wrong position.
    if (!ok_ || rest_.size() < n) return ok_ = false;
    *out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  // A vector with a one- or two-byte length prefix (`prefix` bytes).
  bool Vector(int prefix, std::string_view* out) {
    uint8_t n8 = 0;
    uint16_t n16 = 0;
    if (prefix == 1 ? !U8(&n8) : !U16(&n16)) return false;
    // The prefix counts bytes, not elements, and the result is a view into the reader's input, so
    // that input must outlive it.
    return Bytes(prefix == 1 ? n8 : n16, out);
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// The body of a complete ClientHello message.
base::Result<ClientHello> ParseBody(std::string_view body) {
  const auto malformed = [] { return base::Fail("malformed ClientHello"); };
  ClientHello hello;
  Reader r(body);
  std::string_view random, session_id, cipher_suites, compression;
  // The reads run left to right in wire order, and the first failure stops the chain. Cipher
  // suites take two bytes each, hence the even size.
  if (!r.U16(&hello.legacy_version) || !r.Bytes(32, &random) || !r.Vector(1, &session_id) ||
      session_id.size() > 32 || !r.Vector(2, &cipher_suites) || cipher_suites.empty() ||
      cipher_suites.size() % 2 != 0 || !r.Vector(1, &compression) || compression.empty()) {
    return malformed();
  }
  // Hellos of clients older than TLS 1.2 may end here.
  if (r.empty()) return hello;
  std::string_view extensions;
  // The extension block must fill the rest of the body exactly; trailing bytes are malformed.
  if (!r.Vector(2, &extensions) || !r.empty()) return malformed();
  Reader e(extensions);
  bool seen = false;
  while (!e.empty()) {
    uint16_t type = 0;
    std::string_view data;
    if (!e.U16(&type) || !e.Vector(2, &data)) return malformed();
    // The data was consumed by the read above, so skipping an extension leaves the reader at the
    // next one.
    if (type != kSupportedVersionsExtension) continue;
    Reader v(data);
    std::string_view list;
    // A second supported_versions would append to the list of the first, so it is refused. The
    // data 04 03 04 03 03 is a list of 4 bytes holding 0x0304 and 0x0303.
    if (seen || !v.Vector(1, &list) || !v.empty() || list.empty() || list.size() % 2 != 0) {
      return malformed();
    }
    seen = true;
    Reader versions(list);
    for (uint16_t version = 0; versions.U16(&version);) {
      hello.supported_versions.push_back(version);
    }
  }
  return hello;
}

}  // namespace

base::Result<std::optional<ClientHello>> ParseClientHello(std::string_view received) {
  std::string message;
  for (size_t at = 0; at < received.size();) {
    // Tested before the header is complete, so a client speaking another protocol is refused on
    // its first byte instead of being waited for.
    if (static_cast<uint8_t>(received[at]) != kHandshakeRecord) {
      return base::Fail("not a TLS handshake record");
    }
    if (received.size() - at < kRecordHeader) break;
    // The length follows one type byte and two version bytes; the record's version is not looked
    // at. This read cannot fail, as the header is complete here.
    Reader header(received.substr(at + 3, 2));
    uint16_t length = 0;
    header.U16(&length);
    // Refusing empty records also guarantees that message[0] exists below.
    if (length == 0 || length > kMaxRecordFragment) return base::Fail("malformed ClientHello");
    if (received.size() - at - kRecordHeader < length) break;
    message.append(received.substr(at + kRecordHeader, length));
    at += kRecordHeader + length;

    if (static_cast<uint8_t>(message[0]) != kClientHelloMessage) {
      return base::Fail("not a ClientHello");
    }
    // Even the four header bytes may be split over records; the next round appends the next
    // fragment.
    if (message.size() < kMessageHeader) continue;
    // A 24-bit big-endian length: the bytes 00 01 2C announce a body of 300 bytes.
    const size_t body_length = static_cast<size_t>(static_cast<uint8_t>(message[1])) << 16 |
                               static_cast<size_t>(static_cast<uint8_t>(message[2])) << 8 |
                               static_cast<uint8_t>(message[3]);
    // Checked on the announced length, before the body has arrived, so that an oversized message
    // is not collected first.
    if (kMessageHeader + body_length > kMaxClientHelloBytes) {
      return base::Fail("ClientHello larger than %d bytes", kMaxClientHelloBytes);
    }
    if (message.size() < kMessageHeader + body_length) continue;
    auto hello = ParseBody(std::string_view(message).substr(kMessageHeader, body_length));
    if (!hello) return std::unexpected(hello.error());
    return std::optional<ClientHello>(std::move(*hello));
  }
  // Reached only with an incomplete message. This bounds the raw bytes, record headers included,
  // where the check above bounds the message.
  if (received.size() >= kMaxClientHelloBytes) {
    return base::Fail("ClientHello larger than %d bytes", kMaxClientHelloBytes);
  }
  return std::optional<ClientHello>();
}

uint16_t NegotiatedVersion(const ClientHello& hello) {
  // Without the extension a legacy_version of 0x0304 still gives TLS 1.2, and 0x0302 gives 0.
  if (hello.supported_versions.empty()) return hello.legacy_version >= kTLS12 ? kTLS12 : 0;
  uint16_t best = 0;
  for (uint16_t version : hello.supported_versions) {
    // Unknown values are passed over and the order sent does not matter: 0x0A0A, 0x0303, 0x0304
    // gives 772.
    if (version == kTLS12 || version == kTLS13) best = std::max(best, version);
  }
  return best;
}

}  // namespace morwick::runtime
