// PKCS#11 object attributes as owned values, and their C views.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys/pkcs11.h"

namespace morwick::keys {

// One attribute: its type and its value bytes (empty when only the type matters,
// as in the list of attributes to read).
struct Attribute {
  CK_ATTRIBUTE_TYPE type = 0;
  std::vector<uint8_t> value;

  static Attribute Bool(CK_ATTRIBUTE_TYPE type, bool v);
  static Attribute Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v);
  static Attribute Bytes(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> v);
  static Attribute Text(CK_ATTRIBUTE_TYPE type, std::string_view v);
  static Attribute Type(CK_ATTRIBUTE_TYPE type) { return Attribute{type, {}}; }

  std::string_view AsText() const {
    return {reinterpret_cast<const char*>(value.data()), value.size()};
  }
  // The value read as a CK_BBOOL or CK_ULONG; false or 0 when its size does not fit.
  bool AsBool() const;
  CK_ULONG AsUlong() const;
};

// C views of attributes; valid while the attributes live and are not changed.
std::vector<CK_ATTRIBUTE> AttributeViews(std::span<const Attribute> attributes);

}  // namespace morwick::keys
