/*
 * Converts between C++ values and the raw bytes of PKCS#11 attributes, and builds the C structs
 * that point at those bytes.
 */
#include "keys/pkcs11_attribute.h"

#include <cstring>

namespace morwick::keys {

Attribute Attribute::Bool(CK_ATTRIBUTE_TYPE type, bool v) {
  return Attribute{type, {static_cast<uint8_t>(v ? CK_TRUE : CK_FALSE)}};
}

Attribute Attribute::Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
  std::vector<uint8_t> bytes(sizeof(CK_ULONG));
  // Keeps the machine's own width and byte order, as PKCS#11 expects a CK_ULONG in memory; AsUlong
  // reads it back the same way.
  std::memcpy(bytes.data(), &v, sizeof v);
  return Attribute{type, std::move(bytes)};
}

Attribute Attribute::Bytes(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> v) {
  return Attribute{type, std::vector<uint8_t>(v.begin(), v.end())};
}

Attribute Attribute::Text(CK_ATTRIBUTE_TYPE type, std::string_view v) {
  return Attribute{type, std::vector<uint8_t>(v.begin(), v.end())};
}

// Any nonzero single byte counts as true, not just CK_TRUE.
bool Attribute::AsBool() const { return value.size() == 1 && value[0] != CK_FALSE; }

CK_ULONG Attribute::AsUlong() const {
  CK_ULONG v = 0;
  if (value.size() == sizeof v) std::memcpy(&v, value.data(), sizeof v);
  return v;
}

std::vector<CK_ATTRIBUTE> AttributeViews(std::span<const Attribute> attributes) {
  std::vector<CK_ATTRIBUTE> views;
  views.reserve(attributes.size());
  for (const Attribute& a : attributes) {
    // The C struct has a non-const pValue, hence the cast. The bytes are borrowed from the
    // attribute, not copied.
    views.push_back(CK_ATTRIBUTE{a.type, const_cast<uint8_t*>(a.value.data()),
                                 static_cast<CK_ULONG>(a.value.size())});
  }
  return views;
}

}  // namespace morwick::keys
