// The Azure instance-identity authenticator: managed-identity access tokens signed
// with the Microsoft identity platform's published keys.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/cloud_token.h"
#include "config/config.h"
#include "runtime/manager.h"

namespace morwick::auth {

// The JWK Set of the Microsoft identity platform.
inline constexpr std::string_view kAzureJWKSURL =
    "https://login.microsoftonline.com/common/discovery/v2.0/keys";

// What a managed-identity token says about its holder.
struct AzureIdentity {
  std::string subscription_id;
  std::string object_id;
};

// Reads the identity from the claims of a verified token: the subscription id is the
// third "/"-separated piece of "xms_mirid" when the second is "subscriptions" and the
// fourth "resourcegroups"; the object id is "oid". Errors: "failed to parse jwt
// payload: %w" for a claim that is not a string; "failed parsing Azure
// InstanceIdentityDocument as JWT: " followed by "[xms_mirid] claim not present",
// "unable to extract subscription id from [xms_mirid] claim" or "object id [oid]
// claim not present".
base::Result<AzureIdentity> ReadAzureIdentity(const nlohmann::json& claims);

// Thread safety: as CloudTokenAuthenticator.
class Azure final : public CloudTokenAuthenticator {
 public:
  // REQUIRES: `options` complete (CompleteKeySetOptions).
  Azure(const config::AzureCloudProvider& config, bool devmode, CloudKeySetOptions options);

  // VerifiedClaims, then ReadAzureIdentity; outside development mode "not allowed to issue
  // certificate for Azure identity token with subscription id <id>" unless listed in
  // `subscriptionIds`. The identity is an AzureParsedToken.
  base::Result<Authenticated> Validate(const base::Context& ctx,
                                       const AuthenticationToken& token) const override;

 private:
  const std::shared_ptr<const Authorizer> authorizer_;
  const std::vector<std::string> subscription_ids_;
  const bool devmode_;
};

// Builds the authenticator, adds it to `manager` as a runnable with the readiness
// check "authentication/azure", and returns it; the manager's errors unchanged.
base::Result<std::shared_ptr<Azure>> NewAzure(runtime::Interface& manager,
                                              const config::AzureCloudProvider& config,
                                              bool devmode, CloudKeySetOptions options = {});

}  // namespace morwick::auth
