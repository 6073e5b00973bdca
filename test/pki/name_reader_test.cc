/*
 * Builds DER names by hand and checks what ReadName makes of them. The helpers nest from the
 * inside out, attribute into RDN into name, so a table row can change one layer and leave the
 * others intact. A round trip through EncodeName comes first, followed by value types, attribute
 * order and malformed input. The malformed inputs share one error message, so the tables carry a
 * label for each row to tell failures apart.
 */
#include "pki/der.h"
#include "pki/name_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morwick::pki {
namespace {

using Bytes = std::vector<uint8_t>;

// The length is worked out from the content and so fits it. Rows that need a wrong or unusual
// length write those header bytes by hand.
Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out;
  AppendDer(out, tag, content);
  return out;
}
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Joins the parts without adding a header, which serves both for siblings inside a container and
// for stray bytes after one.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// One attribute 2.5.4.`type` with a value of `tag`.
Bytes Attribute(uint8_t type, uint8_t tag, const Bytes& value) {
  // A SEQUENCE of OID and value. The first two arcs of an OID share a byte: 2 * 40 + 5 = 85 =
  // 0x55.
  return Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x04, type}), Tlv(tag, value)}));
}
// The attributes stay in the order given; they are not sorted as DER asks for a SET OF.
Bytes Rdn(std::initializer_list<Bytes> attributes) { return Tlv(0x31, Cat(attributes)); }
Bytes NameOf(std::initializer_list<Bytes> rdns) { return Tlv(0x30, Cat(rdns)); }

// Last arc of each attribute type; Attribute supplies the 2.5.4 before it.
constexpr uint8_t kCN = 3, kC = 6, kL = 7, kST = 8, kO = 10, kOU = 11, kSerial = 5;
constexpr uint8_t kUtf8 = 0x0c, kPrintable = 0x13, kT61 = 0x14, kIA5 = 0x16, kNumeric = 0x12,
                  kUniversal = 0x1c, kBmp = 0x1e;

TEST(ReadNameTest, ReadsWhatEncodeNameWrites) {
  Name name;
  name.common_name = "bücher.example";
  name.country = {"DE", "FR"};
  name.province = {"Berlin"};
  name.locality = {"Zürich"};
  name.organization = {"Example", "Exämple"};
  name.organizational_unit = {"Unit"};
  // Letters outside ASCII and fields with two values check that both the text encoding and the
  // order of values survive.
  auto read = ReadName(EncodeName(name).value());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->common_name, name.common_name);
  EXPECT_EQ(read->country, name.country);
  EXPECT_EQ(read->province, name.province);
  EXPECT_EQ(read->locality, name.locality);
  EXPECT_EQ(read->organization, name.organization);
  EXPECT_EQ(read->organizational_unit, name.organizational_unit);
}

TEST(ReadNameTest, ValueTypes) {
  struct Case {
    const char* what;
    Bytes der;
    std::string common_name;  // of a name that reads
  };
  // T61String and NumericString bytes map straight to code points, so 0xe9 becomes é and 0xff is
  // taken although it is no digit. BMPString is read as big-endian pairs: 00 e9 is é, 20 ac is €.
  // A well-formed value of a type that is not turned into text leaves the common name empty
  // without failing the name.
  const Case cases[] = {
      {"PrintableString with * and &", NameOf({Rdn({Attribute(kCN, kPrintable, Text("a*&b"))})}),
       "a*&b"},
      {"IA5String", NameOf({Rdn({Attribute(kCN, kIA5, Text("a@b"))})}), "a@b"},
      {"T61String as Latin-1", NameOf({Rdn({Attribute(kCN, kT61, {0xe9})})}), "é"},
      {"NumericString as Latin-1", NameOf({Rdn({Attribute(kCN, kNumeric, {'1', 0xff})})}), "1ÿ"},
      {"BMPString", NameOf({Rdn({Attribute(kCN, kBmp, {0x00, 0xe9, 0x20, 0xac})})}), "é€"},
      {"UniversalString is skipped", NameOf({Rdn({Attribute(kCN, kUniversal, {0, 0, 0, 'a'})})}),
       ""},
      {"a SEQUENCE value is skipped", NameOf({Rdn({Attribute(kCN, 0x30, Tlv(0x02, {0x01}))})}), ""},
      {"the last common name counts",
       NameOf({Rdn({Attribute(kCN, kUtf8, Text("a"))}), Rdn({Attribute(kCN, kUtf8, Text("b"))})}),
       "b"},
      {"empty name", NameOf({}), ""},
      {"empty RDN", NameOf({Rdn({}), Rdn({Attribute(kCN, kUtf8, Text("a"))})}), "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = ReadName(c.der);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->common_name, c.common_name);
  }
}

TEST(ReadNameTest, MultiValuedRdnsAndOtherAttributesInOrder) {
  // The attribute "u" is one byte shorter than "o1" and would come first in sorted DER. The reader
  // accepts this order and keeps it, so "o1" stays ahead of "o2".
  const Bytes der =
      NameOf({Rdn({Attribute(kO, kUtf8, Text("o1")), Attribute(kOU, kUtf8, Text("u")),
                   Attribute(kO, kPrintable, Text("o2"))}),
              Rdn({Attribute(kSerial, kPrintable, Text("42"))}),
              Rdn({Attribute(kC, kPrintable, Text("DE"))}), Rdn({Attribute(kST, kUtf8, Text("s"))}),
              Rdn({Attribute(kL, kUtf8, Text("l"))})});
  auto read = ReadName(der);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->organization, (std::vector<std::string>{"o1", "o2"}));
  EXPECT_EQ(read->organizational_unit, (std::vector<std::string>{"u"}));
  EXPECT_EQ(read->country, (std::vector<std::string>{"DE"}));
  EXPECT_EQ(read->province, (std::vector<std::string>{"s"}));
  EXPECT_EQ(read->locality, (std::vector<std::string>{"l"}));
  // A name without a common name is valid and gives an empty string.
  EXPECT_EQ(read->common_name, "");
}

TEST(ReadNameTest, Malformed) {
  // Valid in itself, so the rows that use it fail because of what is wrapped around it.
  const Bytes cn = Attribute(kCN, kUtf8, Text("a"));
  const Bytes serial_oid = Tlv(0x06, {0x55, 0x04, kSerial});
  struct Case {
    const char* what;
    Bytes der;
  };
  // Values of other attributes are checked too, not just the common name. 0xc3 opens a two-byte
  // UTF-8 sequence that never ends, d8 00 is half of a surrogate pair, and 00 11 00 00 is one past
  // U+10FFFF. At most 7 bits of a BIT STRING's last byte can be unused. Tag 0x2c is 0x0c with the
  // constructed bit 0x20 set, while 0x11 and 0x10 are SET and SEQUENCE without it. An OID arc may
  // not start with 0x80, and the truncated row promises five bytes but has two.
  const Case cases[] = {
      {"PrintableString with @", NameOf({Rdn({Attribute(kCN, kPrintable, Text("a@b"))})})},
      {"IA5String beyond ASCII", NameOf({Rdn({Attribute(kO, kIA5, {0xe9})})})},
      {"invalid UTF-8", NameOf({Rdn({Attribute(kCN, kUtf8, {0xc3})})})},
      {"invalid UTF-8 in another attribute", NameOf({Rdn({Attribute(kSerial, kUtf8, {0xff})})})},
      {"BMPString of odd length", NameOf({Rdn({Attribute(kCN, kBmp, {0x00})})})},
      {"BMPString with a surrogate", NameOf({Rdn({Attribute(kSerial, kBmp, {0xd8, 0x00})})})},
      {"UniversalString beyond Unicode",
       NameOf({Rdn({Attribute(kSerial, kUniversal, {0x00, 0x11, 0x00, 0x00})})})},
      {"BIT STRING with 8 unused bits", NameOf({Rdn({Attribute(kSerial, 0x03, {0x08})})})},
      {"INTEGER value", NameOf({Rdn({Attribute(kSerial, 0x02, {0x01})})})},
      {"context-specific value", NameOf({Rdn({Attribute(kCN, 0x80, Text("a"))})})},
      {"constructed string", NameOf({Rdn({Attribute(kCN, 0x2c, Tlv(kUtf8, Text("a")))})})},
      {"value missing", NameOf({Rdn({Tlv(0x30, serial_oid)})})},
      {"value after value",
       NameOf({Rdn({Tlv(0x30, Cat({serial_oid, Tlv(kUtf8, {}), Tlv(kUtf8, {})}))})})},
      {"empty OID", NameOf({Rdn({Tlv(0x30, Cat({Tlv(0x06, {}), Tlv(kUtf8, {})}))})})},
      {"OID with padding",
       NameOf({Rdn({Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x80, 0x04}), Tlv(kUtf8, {})}))})})},
      {"primitive SET", NameOf({Tlv(0x11, cn)})},
      {"SEQUENCE where the RDN SET belongs", NameOf({Tlv(0x30, cn)})},
      {"primitive name", Tlv(0x10, Rdn({cn}))},
      {"bytes after the name", Cat({NameOf({Rdn({cn})}), Bytes{0x00}})},
      {"indefinite length", Cat({Bytes{0x30, 0x80}, Rdn({cn}), Bytes{0x00, 0x00}})},
      {"length in the long form where the short one fits",
       Cat({Bytes{0x30, 0x81, static_cast<uint8_t>(Rdn({cn}).size())}, Rdn({cn})})},
      {"truncated", Bytes{0x30, 0x05, 0x31, 0x03}},
      {"empty input", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = ReadName(c.der);
    // Has to stop this test on success, because a result that holds a value has no error to read.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "malformed name");
  }
}

}  // namespace
}  // namespace morwick::pki
