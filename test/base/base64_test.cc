#include "base/base64.h"

#include <gtest/gtest.h>

namespace morwick::base {
namespace {

TEST(Base64Test, RoundTripsInEveryEncoding) {
  const std::string inputs[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"};
  for (Base64Encoding enc : {kStdBase64, kRawStdBase64, kUrlBase64, kRawUrlBase64}) {
    for (const std::string& in : inputs) {
      auto decoded = Base64Decode(Base64Encode(in, enc), enc);
      ASSERT_TRUE(decoded.has_value()) << in;
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), in);
    }
  }
  EXPECT_EQ(Base64Encode(std::string_view("foob")), "Zm9vYg==");
  EXPECT_EQ(Base64Encode("foob", kRawUrlBase64), "Zm9vYg");
  EXPECT_EQ(Base64Encode("\xff\xfe", kUrlBase64), "__4=");
}

TEST(Base64Test, StrictDecoding) {
  struct Case {
    std::string text;
    Base64Encoding enc;
    std::string want;  // decoded text or error
  };
  const Case cases[] = {
      {"Zm9v\r\nYmFy", kStdBase64, "foobar"},
      {"Zm9vYg", kStdBase64, "illegal base64 data at input byte 6"},
      {"Zm9vYg==", kRawStdBase64, "illegal base64 data at input byte 6"},
      {"Zm9vYh==", kStdBase64, "illegal base64 data at input byte 5"},
      {"Zm9v!", kStdBase64, "illegal base64 data at input byte 4"},
      {"Zm9vY", kStdBase64, "illegal base64 data at input byte 5"},
      {"Zg==Zg==", kStdBase64, "illegal base64 data at input byte 4"},
      {"Zg===", kStdBase64, "illegal base64 data at input byte 4"},
      {"__4=", kStdBase64, "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    auto got = Base64Decode(c.text, c.enc);
    EXPECT_EQ(got ? std::string(got->begin(), got->end()) : got.error().message(), c.want)
        << c.text;
  }
}

}  // namespace
}  // namespace morwick::base
