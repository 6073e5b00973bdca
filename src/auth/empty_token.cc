#include "auth/empty_token.h"

#include "base/format.h"

namespace morwick::auth {

base::Result<Authenticated> EmptyToken::Validate(const base::Context&,
                                                 const AuthenticationToken& token) const {
  if (!token.empty()) return base::Fail("expected empty authentication token");
  return Authenticated{authorizer_, std::make_shared<const NoopAuthenticationToken>()};
}

}  // namespace morwick::auth
