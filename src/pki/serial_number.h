// Certificate serial numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morwick::pki {

// A non-negative serial number, held as big-endian bytes without leading zeros
// (empty for zero).
class CertificateSerial {
 public:
  CertificateSerial() = default;
  // Leading zero bytes are dropped.
  explicit CertificateSerial(std::vector<uint8_t> big_endian);

  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  // Lower-case hexadecimal without leading zeros ("0" for zero).
  std::string Hex() const;
  // Decimal.
  std::string String() const;
  friend bool operator==(const CertificateSerial&, const CertificateSerial&) = default;

 private:
  std::vector<uint8_t> bytes_;
};

// The serial of a hexadecimal text such as Hex() writes (either case, any number of
// digits). Error: "invalid serial number %q".
base::Result<CertificateSerial> ParseSerialHex(std::string_view hex);

// A uniformly random serial number in [0, 2^128) from the system's secure random
// source. Error: "failed to generate serial number: %s".
base::Result<CertificateSerial> SerialNumber();

}  // namespace morwick::pki
