// What the two JWT authenticators share: the start-up that builds their validator,
// readiness, and reading the claims of a token.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/authenticator.h"
#include "auth/decoded_jwt.h"
#include "auth/jwt_validator.h"
#include "base/notification.h"
#include "runtime/manager.h"
#include "runtime/runnable.h"

namespace morwick::auth {

// A JWT authenticator is not ready until Start has built its validator; until then
// Validate and the readiness check fail with "not ready". A failed Start leaves it
// not ready for good.
// Thread safety: Validate and Ready are safe for concurrent use with everything;
// Start runs once.
class JWTAuthenticator : public Authenticator, public runtime::Runnable {
 public:
  // Builds the validator (fetching keys), raises readiness, then waits until `ctx`
  // ends and returns success; a build error is returned at once.
  base::Status Start(const base::Context& ctx) final;
  // Succeeds once Start has built the validator; "not ready" before.
  base::Status Ready() const;
  // The readiness check: Ready's error, else the LastFetch failures of the key sets
  // (joined by "; ") as a runtime::Degraded error, since their cached keys still
  // serve; else success.
  base::Status Readiness() const;
  std::string_view Method() const override { return kMethodJWT; }

 protected:
  // Builds the validator; called once by Start. What it writes may be read by
  // Validate once Ready succeeds (raising readiness orders the writes first).
  virtual base::Status Build(const base::Context& ctx) = 0;
  // Makes Readiness report the fetch failures of `key_set`. Called by Build.
  void WatchKeySet(std::shared_ptr<const KeySet> key_set);

 private:
  base::Notification ready_;
  // Written by Build before readiness is raised.
  std::vector<std::shared_ptr<const KeySet>> key_sets_;
};

// Adds `authenticator` to `manager` as a runnable and its Readiness as the
// readiness check `check_name`.
base::Status RegisterJWTAuthenticator(runtime::Interface& manager,
                                      std::shared_ptr<JWTAuthenticator> authenticator,
                                      std::string check_name);

// The claims of a token that a validator has accepted: "malformed jwt: %w" when it
// did not parse or its algorithm is not one of the asymmetric ones, "failed to parse
// jwt payload: %w" when its payload is not a JSON object. The claims are moved out of
// `token`.
base::Result<std::map<std::string, nlohmann::json>> TokenClaims(DecodedJWT&& token);

}  // namespace morwick::auth
