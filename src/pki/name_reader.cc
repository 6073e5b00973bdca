#include "pki/name_reader.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/utf8.h"
#include "pki/der_reader.h"
#include "pki/text.h"

// Names are read here rather than by OpenSSL, which makes a normalised copy of the
// whole name while decoding one. The checks are those OpenSSL applies to names, on
// the distinguished encoding only.
namespace morwick::pki {
namespace {

// The universal tags an attribute value may have in a name; the string types among
// them are those X.509 directory strings use.
enum ValueTag : uint8_t {
  kBitString = 3,
  kUtf8String = 12,
  kSequence = 16,
  kNumericString = 18,
  kPrintableString = 19,
  kT61String = 20,
  kIA5String = 22,
  kUniversalString = 28,
  kBmpString = 30,
};

// Whether a value may carry universal tag `number`: the string types above, the
// SEQUENCE, and the tags without a meaning of their own in names (7, 8, 9, 11, 13,
// 14, 15, 29), which are kept as bytes.
bool AllowedValueTag(uint8_t number) {
  switch (number) {
    case kBitString:
    case kUtf8String:
    case kSequence:
    case kNumericString:
    case kPrintableString:
    case kT61String:
    case kIA5String:
    case kUniversalString:
    case kBmpString:
    case 7:
    case 8:
    case 9:
    case 11:
    case 13:
    case 14:
    case 15:
    case 29:
      return true;
    default:
      return false;
  }
}

// An OBJECT IDENTIFIER's content: not empty, the last octet ends a sub-identifier,
// and no sub-identifier starts with a padding octet (0x80).
bool ValidOid(std::span<const uint8_t> oid) {
  if (oid.empty() || (oid.back() & 0x80) != 0) return false;
  bool starts = true;
  for (uint8_t octet : oid) {
    if (starts && octet == 0x80) return false;
    starts = (octet & 0x80) == 0;
  }
  return true;
}

bool ValidCodePoint(char32_t c) { return c <= 0x10ffff && (c < 0xd800 || c > 0xdfff); }

// The characters of a BMPString (`width` 2) or UniversalString (`width` 4) as UTF-8;
// nullopt when the length is not a whole number of characters or a character is
// not a Unicode scalar value.
std::optional<std::string> WideText(std::span<const uint8_t> bytes, size_t width) {
  if (bytes.size() % width != 0) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += width) {
    char32_t c = 0;
    for (size_t j = 0; j < width; ++j) c = (c << 8) | bytes[i + j];
    if (!ValidCodePoint(c)) return std::nullopt;
    base::AppendRune(text, c);
  }
  return text;
}

// Whether a primitive value of `number` is well-formed: a BIT STRING has its count
// of unused bits (0 to 7) and the wide strings hold valid characters, UTF8String
// valid UTF-8.
bool ValidValue(uint8_t number, std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (number) {
    case kBitString:
      return !bytes.empty() && bytes[0] <= 7;
    case kUtf8String:
      return base::IsValidUtf8(text);
    case kBmpString:
      return WideText(bytes, 2).has_value();
    case kUniversalString:
      return WideText(bytes, 4).has_value();
    default:
      return true;
  }
}

// The text of a value of one of the six attributes: the strings as UTF-8 (NumericString
// and T61String bytes read as Latin-1, as OpenSSL reads them); nullopt in `*out` for
// values of other types, which are skipped. PrintableString may also hold "*" and "&",
// as certificates in the wild do; IA5String must be ASCII. False when malformed.
bool AttributeText(uint8_t number, std::span<const uint8_t> bytes,
                   std::optional<std::string>* out) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (number) {
    case kPrintableString:
      for (char c : raw) {
        if (c != '*' && c != '&' && !IsPrintableString(std::string_view(&c, 1))) return false;
      }
      *out = std::string(raw);
      return true;
    case kIA5String:
      if (!IsIA5String(raw)) return false;
      *out = std::string(raw);
      return true;
    case kUtf8String:
      *out = std::string(raw);
      return true;
    case kNumericString:
    case kT61String:
      *out = std::string();
      for (uint8_t c : bytes) base::AppendRune(**out, c);
      return true;
    case kBmpString:
      *out = WideText(bytes, 2);
      return out->has_value();
    default:
      *out = std::nullopt;
      return true;
  }
}

// The attribute type OIDs 2.5.4.x (x: 3 CN, 6 C, 7 L, 8 ST, 10 O, 11 OU) as the last
// octet after 55 04; other types are not read.
std::optional<uint8_t> SubjectAttribute(std::span<const uint8_t> oid) {
  if (oid.size() != 3 || oid[0] != 0x55 || oid[1] != 0x04) return std::nullopt;
  switch (oid[2]) {
    case 3:
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
      return oid[2];
    default:
      return std::nullopt;
  }
}

std::vector<std::string>* AttributeList(Name& name, uint8_t attribute) {
  switch (attribute) {
    case 6:
      return &name.country;
    case 7:
      return &name.locality;
    case 8:
      return &name.province;
    case 10:
      return &name.organization;
    case 11:
      return &name.organizational_unit;
    default:
      return nullptr;  // the common name
  }
}

// Reads one AttributeTypeAndValue into `name`; false when malformed.
bool ReadAttribute(std::span<const uint8_t> der, Name& name) {
  DerReader reader(der);
  const std::optional<DerElement> type = reader.Next();
  const std::optional<DerElement> value = reader.Next();
  if (!type || !value || !reader.Empty() || type->tag != 0x06 || !ValidOid(type->content)) {
    return false;
  }
  const uint8_t number = value->tag & 0x1f;
  const bool constructed = (value->tag & 0x20) != 0;
  if ((value->tag & 0xc0) != 0 || !AllowedValueTag(number) ||
      constructed != (number == kSequence) || !ValidValue(number, value->content)) {
    return false;
  }
  const std::optional<uint8_t> attribute = SubjectAttribute(type->content);
  if (!attribute) return true;
  std::optional<std::string> text;
  if (!AttributeText(number, value->content, &text)) return false;
  if (!text) return true;
  if (std::vector<std::string>* list = AttributeList(name, *attribute)) {
    list->push_back(std::move(*text));
  } else {
    name.common_name = std::move(*text);
  }
  return true;
}

}  // namespace

base::Result<Name> ReadName(std::span<const uint8_t> der) {
  const std::optional<std::span<const uint8_t>> rdns = DerContent(der, 0x30);
  if (!rdns) return base::Fail("malformed name");
  Name name;
  DerReader rdn_reader(*rdns);
  while (!rdn_reader.Empty()) {
    const std::optional<DerElement> rdn = rdn_reader.Next();
    if (!rdn || rdn->tag != 0x31) return base::Fail("malformed name");
    DerReader attribute_reader(rdn->content);
    while (!attribute_reader.Empty()) {
      const std::optional<DerElement> attribute = attribute_reader.Next();
      if (!attribute || attribute->tag != 0x30 || !ReadAttribute(attribute->content, name)) {
        return base::Fail("malformed name");
      }
    }
  }
  return name;
}

}  // namespace morwick::pki
