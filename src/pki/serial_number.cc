/*
 * Holds serial numbers as trimmed big-endian bytes and converts them to and from text. Parsing and
 * random generation both end in the CertificateSerial constructor, which does the trimming, so
 * equal numbers have equal bytes and the defaulted comparison works by value.
 */
#include "pki/serial_number.h"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/format.h"
#include "base/openssl.h"

namespace morwick::pki {

CertificateSerial::CertificateSerial(std::vector<uint8_t> big_endian)
    : bytes_(std::move(big_endian)) {
  // If all bytes are zero, `first` is the end and the vector becomes empty.
  auto first = std::find_if(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b != 0; });
  bytes_.erase(bytes_.begin(), first);
}

std::string CertificateSerial::Hex() const {
  std::string hex = base::HexEncode(bytes_);
  // Each byte gives two digits, so a leading 0x0a still needs its "0" removed.
  const size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

std::string CertificateSerial::String() const {
  base::BignumPtr bn(BN_bin2bn(bytes_.data(), static_cast<int>(bytes_.size()), nullptr));
  char* dec = bn ? BN_bn2dec(bn.get()) : nullptr;
  if (dec == nullptr) return "0";
  std::string out(dec);
  OPENSSL_free(dec);
  return out;
}

base::Result<CertificateSerial> ParseSerialHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.empty()) return base::Fail("invalid serial number %q", hex);
  std::vector<uint8_t> bytes((hex.size() + 1) / 2);
  for (size_t i = 0; i < hex.size(); ++i) {
    // Digits are read from the right, so an odd count needs no padding: "abc" sets the last byte
    // to 0x0c, then 0xbc, and the first to 0x0a.
    const int value = digit(hex[hex.size() - 1 - i]);
    if (value < 0) return base::Fail("invalid serial number %q", hex);
    bytes[bytes.size() - 1 - i / 2] |= static_cast<uint8_t>(value << (4 * (i % 2)));
  }
  return CertificateSerial(std::move(bytes));
}

base::Result<CertificateSerial> SerialNumber() {
  std::vector<uint8_t> bytes(16);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return base::Fail("failed to generate serial number: %s", base::OpenSSLErrorText());
  }
  return CertificateSerial(std::move(bytes));
}

}  // namespace morwick::pki
