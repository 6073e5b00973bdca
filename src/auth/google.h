// The Google instance-identity authenticator: Compute Engine instance identity
// tokens (full format) signed with Google's published keys.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/cloud_token.h"
#include "config/config.h"
#include "runtime/manager.h"

namespace morwick::auth {

// Google's published JWK Set.
inline constexpr std::string_view kGoogleJWKSURL = "https://www.googleapis.com/oauth2/v3/certs";

// A project id: a lowercase letter, 4 to 28 lowercase letters, digits or "-", then a
// lowercase letter or digit.
bool IsGoogleProjectID(std::string_view text);
// A project number: 1 to 19 decimal digits.
bool IsGoogleProjectNumber(std::string_view text);

// "google"."compute_engine" of an instance identity token.
struct GoogleIdentityDocument {
  std::string instance_id;
  std::string project_id;
  int64_t project_number = 0;
  std::string zone;
};

// Reads the identity document from the claims of a verified token; absent and null
// members are empty. Errors: "failed to parse jwt payload: %w" for a member of
// another type (a project number that is not a 64-bit integer), "failed parsing
// Google Cloud InstanceIdentityDocument as JWT: google claim not present" for an
// empty "instance_id".
base::Result<GoogleIdentityDocument> ReadGoogleIdentity(const nlohmann::json& claims);

// Thread safety: as CloudTokenAuthenticator.
class Google final : public CloudTokenAuthenticator {
 public:
  // `projectIdentifiers` are sorted into project ids and project numbers; other
  // entries are dropped. REQUIRES: `options` complete (CompleteKeySetOptions).
  Google(const config::GoogleCloudProvider& config, bool devmode, CloudKeySetOptions options);

  // VerifiedClaims, then ReadGoogleIdentity; outside development mode "not allowed to issue
  // certificate for Google Cloud identity token with project id %s and project number %d" unless
  // the project id or the project number is listed, and "not allowed to issue certificate for
  // Google Cloud identity token with zone <zone>" unless the zone begins with one of `regions`
  // (when any). The identity is a GoogleParsedToken.
  base::Result<Authenticated> Validate(const base::Context& ctx,
                                       const AuthenticationToken& token) const override;

  const std::vector<std::string>& allowed_project_ids() const { return allowed_project_ids_; }
  const std::vector<std::string>& allowed_project_numbers() const {
    return allowed_project_numbers_;
  }

 private:
  const std::shared_ptr<const Authorizer> authorizer_;
  std::vector<std::string> allowed_project_ids_;
  std::vector<std::string> allowed_project_numbers_;
  const std::vector<std::string> allowed_regions_;
  const bool devmode_;
};

// Builds the authenticator, adds it to `manager` as a runnable with the readiness
// check "authentication/google", and returns it; the manager's errors unchanged.
base::Result<std::shared_ptr<Google>> NewGoogle(runtime::Interface& manager,
                                                const config::GoogleCloudProvider& config,
                                                bool devmode, CloudKeySetOptions options = {});

}  // namespace morwick::auth
