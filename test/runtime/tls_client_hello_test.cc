/*
 * Builds ClientHello messages byte by byte and checks what the parser makes of them. Small helpers
 * nest the way the protocol does: versions go into an extension, extensions into a block, the
 * block into a message, and the message into handshake records. The parser has three outcomes: an
 * error, an empty optional while more bytes are needed, and a parsed hello, from which the TLS
 * version is then chosen.
 */
#include "runtime/tls_client_hello.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morwick::runtime {
namespace {

// Network byte order, high byte first: 0x0304 becomes the bytes 03 04.
std::string U16(size_t v) {
  return {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
}

std::string Extension(uint16_t type, const std::string& data) {
  return U16(type) + U16(data.size()) + data;
}
// The list has a one-byte length of its own inside the extension's two-byte length. Two versions
// take 4 bytes, so the list length is 4 and the extension data is 5 bytes long.
std::string SupportedVersions(const std::vector<uint16_t>& versions) {
  std::string list;
  for (uint16_t v : versions) list += U16(v);
  return Extension(43, static_cast<char>(list.size()) + list);
}
// The explicit length keeps the leading zero byte, at which a plain C string would end. The
// literal is split because "\x03a" would be read as one hex escape.
const std::string kServerName = Extension(0, std::string("\x00\x03"
                                                         "a.b",
                                                         5));

// The extensions block of a ClientHello.
std::string Extensions(const std::string& each) { return U16(each.size()) + each; }

// A ClientHello message, header included, whose body ends with `tail`: the extensions
// block, or nothing as from clients older than TLS 1.2.
std::string Message(uint16_t legacy, const std::string& tail) {
  // In order: version, 32 random bytes, empty session id, one cipher suite with its length, and
  // one null compression method with its length. That makes 41 bytes before the tail.
  const std::string body = U16(legacy) + std::string(32, 'r') + std::string(1, '\x00') + U16(2) +
                           U16(0x1301) + std::string("\x01\x00", 2) + tail;
  // Message type 1 is followed by a 24-bit length: the top byte comes from the shift by 16, the
  // lower two from U16.
  return std::string(1, '\x01') + static_cast<char>(body.size() >> 16) + U16(body.size()) + body;
}

// `message` in handshake records of at most `fragment` bytes each.
std::string Records(const std::string& message, size_t fragment = 1 << 14) {
  std::string out;
  // The fragment size must be above zero, or the loop would never advance. The default of 16384 is
  // the largest plaintext a TLS record may carry.
  for (size_t at = 0; at < message.size(); at += fragment) {
    const std::string part = message.substr(at, fragment);
    out += "\x16\x03\x01" + U16(part.size()) + part;
  }
  return out;
}

TEST(TLSClientHelloTest, NegotiatedVersion) {
  struct Case {
    uint16_t legacy;
    std::string tail;
    uint16_t want;
  };
  // 772 is 0x0304 (TLS 1.3), 771 is 0x0303 (TLS 1.2), and 0 means that neither was offered.
  // Without the supported_versions extension the legacy field decides, so 0x0303 gives 771 and
  // 0x0302 gives 0.
  const std::vector<Case> cases = {
      {0x0303, Extensions(kServerName + SupportedVersions({0x0a0a, 0x0304, 0x0303})), 772},
      {0x0303, Extensions(SupportedVersions({0x0304}) + kServerName), 772},
      {0x0303, Extensions(SupportedVersions({0x0303, 0x0302})), 771},
      {0x0303, Extensions(SupportedVersions({0x0302, 0x0301})), 0},
      {0x0303, Extensions(SupportedVersions({0x7a7a, 0x0305})), 0},  // GREASE and unknown
      {0x0303, Extensions(kServerName), 771},
      {0x0303, "", 771},
      {0x0302, Extensions(kServerName), 0},
      // The extension decides, whatever the legacy field says.
      {0x0301, Extensions(SupportedVersions({0x0304})), 772},
  };
  for (const Case& c : cases) {
    auto hello = ParseClientHello(Records(Message(c.legacy, c.tail)));
    ASSERT_TRUE(hello.has_value()) << hello.error().message();
    // The outer value says that nothing was wrong with the bytes, the inner one that the message
    // was complete.
    ASSERT_TRUE(hello->has_value());
    EXPECT_EQ(NegotiatedVersion(**hello), c.want) << c.legacy << " " << c.tail.size();
  }
}

TEST(TLSClientHelloTest, WaitsForEveryRecordOfTheMessage) {
  const std::string message = Message(0x0303, Extensions(SupportedVersions({0x0304})));
  // One record, then pieces of 7 bytes, then of 1. The last size spreads even the 4-byte message
  // header over four records.
  for (size_t fragment : {message.size(), size_t{7}, size_t{1}}) {
    const std::string received = Records(message, fragment) + "trailing";
    // Takes off the 8 bytes of "trailing", so end is the exact length at which the last record is
    // complete.
    const size_t end = received.size() - 8;
    // Each shorter prefix, the empty one included, has to ask for more bytes and not be reported
    // as malformed.
    for (size_t n = 0; n < end; ++n) {
      auto partial = ParseClientHello(received.substr(0, n));
      ASSERT_TRUE(partial.has_value()) << fragment << " " << n << partial.error().message();
      EXPECT_FALSE(partial->has_value()) << fragment << " " << n;
    }
    for (size_t n : {end, received.size()}) {
      auto whole = ParseClientHello(received.substr(0, n));
      ASSERT_TRUE(whole.has_value() && whole->has_value()) << fragment << " " << n;
      EXPECT_EQ((*whole)->supported_versions, std::vector<uint16_t>{0x0304});
    }
  }
}

TEST(TLSClientHelloTest, Refusals) {
  const std::string good = Message(0x0303, Extensions(SupportedVersions({0x0304})));
  std::string truncated = good.substr(0, 4 + 40);  // ends inside the compression methods
  // The length in the header is rewritten to the 40 bytes that are left. With the old length the
  // parser would wait for more input and never reach the cut.
  truncated[1] = truncated[2] = '\x00';
  truncated[3] = 40;
  // A message that stays incomplete until the most bytes a ClientHello may take.
  const std::string endless = std::string("\x01\x00\xea\x60", 4) + std::string(60000, 'x');
  struct Case {
    std::string received;
    std::string want;
  };
  // Errors come as early as the bytes allow. Record lengths of 0 and 16385 fail without any
  // payload, and a declared message length of 0x010000 fails from its 4-byte header. The 3-byte
  // version list fails because it ends in half a version. In one-byte records each message byte
  // costs 6, so the limit is reached after about 10900 of the 60004 bytes.
  const std::vector<Case> cases = {
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "not a TLS handshake record"},
      {"\x15\x03\x03" + U16(2) + "\x02\x46", "not a TLS handshake record"},
      {Records(good.substr(0, 10)) + "\x17\x03\x03", "not a TLS handshake record"},
      {Records("\x02" + good.substr(1)), "not a ClientHello"},
      {"\x16\x03\x01" + U16(0), "malformed ClientHello"},
      {"\x16\x03\x01" + U16((1 << 14) + 1), "malformed ClientHello"},
      {Records(truncated), "malformed ClientHello"},
      {Records(Message(0x0303, Extensions(kServerName) + "x")), "malformed ClientHello"},
      {Records(
           Message(0x0303, Extensions(SupportedVersions({0x0304}) + SupportedVersions({0x0304})))),
       "malformed ClientHello"},
      {Records(Message(0x0303, Extensions(Extension(43, std::string("\x03\x03\x04\x03", 4))))),
       "malformed ClientHello"},
      {Records(std::string("\x01\x01\x00\x00", 4)), "ClientHello larger than 65536 bytes"},
      {Records(endless, 1).substr(0, kMaxClientHelloBytes), "ClientHello larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    auto hello = ParseClientHello(c.received);
    ASSERT_FALSE(hello.has_value()) << c.want;
    EXPECT_EQ(hello.error().message(), c.want);
  }
}

}  // namespace
}  // namespace morwick::runtime
