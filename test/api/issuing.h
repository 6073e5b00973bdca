// An issuing set-up for the API server tests: the test CA in an in-memory signer, one
// permissive policy "web" and one "locked" policy, an authenticator that accepts the
// bearer token "good-token", and the audit interfaces of issued certificates.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/server_options.h"
#include "auth/authenticator.h"
#include "signer/signer.h"

namespace morwick::api::testing {

// Accepts "good-token" with the identity "jwt://good" and every policy but "locked".
class TokenAuthenticator : public auth::Authenticator {
 public:
  base::Result<auth::Authenticated> Validate(const base::Context& ctx,
                                             const auth::AuthenticationToken& token) const override;
  std::string_view Method() const override { return auth::kMethodJWT; }
};

class Issuing {
 public:
  Issuing();
  NewIssuerFunc new_issuer();
  std::vector<std::string> interfaces();  // audit interface of every issuance so far

  std::shared_ptr<signer::Signer> signer;

 private:
  std::shared_ptr<const void> enforcer_;
  std::mutex mu_;
  std::vector<std::string> interfaces_;
};

}  // namespace morwick::api::testing
