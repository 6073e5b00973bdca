// Reading the bearer credential of a request.
#pragma once

#include <optional>
#include <string_view>

#include "auth/token.h"
#include "base/error.h"

namespace morwick::auth {

// Read access to the header fields of one request. HTTP implementations compare
// names without regard to case.
class HeaderAccessor {
 public:
  virtual ~HeaderAccessor() = default;
  // The first value of the field `name`, or nullopt when there is none.
  virtual std::optional<std::string_view> First(std::string_view name) const = 0;
};

// The token of an Authorization value "Bearer <token>": exactly two pieces when
// split at every single space, the first equal to "bearer" in any case. The
// token may be empty. Otherwise fails with
// `expected Authorization header of format: "Bearer <JWT>"`.
base::Result<AuthenticationToken> ParseJWT(std::string_view text);

// ParseJWT of the first "Authorization" header; a missing header parses as "".
base::Result<AuthenticationToken> GetTokenFromHTTPRequest(const HeaderAccessor& headers);
// Same as GetTokenFromHTTPRequest; the REST server's TCP listener uses this one.
base::Result<AuthenticationToken> GetAuthTokenFromHTTPRequest(const HeaderAccessor& headers);

}  // namespace morwick::auth
