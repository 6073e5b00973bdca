/*
 * Extracts the bearer credential from a request's Authorization value. Both request functions end
 * in ParseJWT, which checks only the shape and the scheme; nothing here decodes or verifies the
 * token.
 */
#include "auth/bearer.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/format.h"

namespace morwick::auth {

base::Result<AuthenticationToken> ParseJWT(std::string_view text) {
  const size_t space = text.find(' ');
  // Exactly one space is accepted: "Bearer abc" splits at index 6, while "Bearer abc def" has a
  // second space and fails.
  if (space != std::string_view::npos && text.find(' ', space + 1) == std::string_view::npos) {
    std::string scheme(text.substr(0, space));
    std::ranges::transform(scheme, scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "bearer") return AuthenticationToken(text.substr(space + 1));
  }
  return base::Fail("expected Authorization header of format: \"Bearer <JWT>\"");
}

base::Result<AuthenticationToken> GetTokenFromHTTPRequest(const HeaderAccessor& headers) {
  return ParseJWT(headers.First("Authorization").value_or(""));
}

base::Result<AuthenticationToken> GetAuthTokenFromHTTPRequest(const HeaderAccessor& headers) {
  return GetTokenFromHTTPRequest(headers);
}

}  // namespace morwick::auth
