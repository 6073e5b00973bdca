#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace morwick::base {
namespace {

// The first character of each text: its rune and length, or invalid with length 1.
TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string text;
    int32_t rune;
    size_t length;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\x7f", 0x7f, 1},
      {"\xc3\xa9", 0xe9, 2},                  // é
      {"\xe2\x80\xa8", 0x2028, 3},            // line separator
      {"\xf0\x9f\x98\x80", 0x1f600, 4},       // emoji
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},      // highest code point
      {"\x80", kInvalidRune, 1},              // continuation byte alone
      {"\xc0\xaf", kInvalidRune, 1},          // overlong "/"
      {"\xe0\x80\xaf", kInvalidRune, 1},      // overlong "/"
      {"\xed\xa0\x80", kInvalidRune, 1},      // surrogate
      {"\xf4\x90\x80\x80", kInvalidRune, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kInvalidRune, 1},  // lead byte never used
      {"\xf8\x88\x80\x80\x80", kInvalidRune, 1},
      {"\xe2\x80", kInvalidRune, 1},  // truncated
      {"\xc3(", kInvalidRune, 1},     // continuation missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DecodedRune r = DecodeRune(c.text, 0);
    EXPECT_EQ(r.rune, c.rune);
    EXPECT_EQ(r.length, c.length);
  }
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("Ünïcode \xf0\x9f\x98\x80 text"));
  EXPECT_FALSE(IsValidUtf8("valid until the end\xc3"));
}

}  // namespace
}  // namespace morwick::base
