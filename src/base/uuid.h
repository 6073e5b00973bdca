// RFC 4122 UUIDs: random (v4), name-based with SHA-1 (v5), parsing and canonical text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morwick::base {

// A 16-byte UUID value. The all-zero value is the nil UUID.
class Uuid {
 public:
  constexpr Uuid() = default;
  constexpr explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  static Uuid NewV4();
  static Uuid NewV5(const Uuid& name_space, std::string_view name);
  // Accepts the canonical 36-character form, "urn:uuid:" + canonical,
  // "{" + canonical + "}" and 32 hexadecimal digits; errors: "invalid UUID length: %d",
  // "invalid UUID format", "invalid urn prefix: %q".
  static Result<Uuid> Parse(std::string_view text);

  static const Uuid kNamespaceDNS;
  static const Uuid kNamespaceURL;
  static const Uuid kNamespaceOID;
  static const Uuid kNamespaceX500;

  // Lower-case canonical form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
  std::string String() const;
  bool IsNil() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace morwick::base
