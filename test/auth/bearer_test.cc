/*
 * Checks how a JWT is taken from an Authorization header. ParseJWT splits the header text, and the
 * two request functions first look the header up through a HeaderAccessor, here backed by a map. A
 * missing header and a malformed one end in the same message.
 */
#include "auth/bearer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace morwick::auth {
namespace {

constexpr char kFormatMessage[] = "expected Authorization header of format: \"Bearer <JWT>\"";

TEST(ParseJWTTest, AcceptsBearerInAnyCase) {
  for (const char* text : {"Bearer abc", "bearer abc", "BEARER abc"}) {
    auto token = ParseJWT(text);
    ASSERT_TRUE(token.has_value()) << text;
    EXPECT_EQ(*token, "abc");
  }
  // The space is what counts: with it the token is merely empty, while "Bearer" alone is refused
  // below.
  auto empty = ParseJWT("Bearer ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(ParseJWTTest, RefusesOtherShapes) {
  // Exactly one space may separate two parts, so doubled, leading or tab separators fail.
  for (const char* text : {"Bearer  abc", "Bearer abc def", "Token abc", "abc", "", "Bearer",
                           " Bearer abc", "Bearer\tabc"}) {
    auto token = ParseJWT(text);
    ASSERT_FALSE(token.has_value()) << text;
    EXPECT_EQ(token.error().message(), kFormatMessage) << text;
  }
}

class MapHeaders : public HeaderAccessor {
 public:
  explicit MapHeaders(std::map<std::string, std::string> h) : h_(std::move(h)) {}
  std::optional<std::string_view> First(std::string_view name) const override {
    auto it = h_.find(std::string(name));
    if (it == h_.end()) return std::nullopt;
    // The view points into h_ and is valid only while this object lives.
    return it->second;
  }

 private:
  std::map<std::string, std::string> h_;
};

TEST(GetTokenFromHTTPRequestTest, ReadsAuthorizationHeader) {
  auto token = GetAuthTokenFromHTTPRequest(
      MapHeaders(std::map<std::string, std::string>{{"Authorization", "Bearer x.y.z"}}));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "x.y.z");

  auto missing = GetTokenFromHTTPRequest(MapHeaders(std::map<std::string, std::string>{}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), kFormatMessage);
}

}  // namespace
}  // namespace morwick::auth
