/*
 * Authenticates an Azure workload from its managed-identity token. Validate gets the verified
 * claims from the CloudTokenAuthenticator base, has ReadAzureIdentity extract the subscription and
 * object ids, and checks the subscription against the configured list. NewAzure is the way to
 * build one for a running manager: it completes the key-set options, constructs the authenticator
 * and registers it, in that order.
 */
#include "auth/azure.h"

#include <algorithm>

#include "base/format.h"

namespace morwick::auth {
namespace {

constexpr std::string_view kAzureParseFailure =
    "failed parsing Azure InstanceIdentityDocument as JWT: ";

// The subscription of a managed identity's resource id
// ("/subscriptions/<id>/resourcegroups/..."); empty when it has none.
std::string SubscriptionID(std::string_view resource_id) {
  // The leading slash yields an empty first piece: "/subscriptions/abc/resourcegroups/rg" splits
  // into "", "subscriptions", "abc", "resourcegroups" and "rg", so the id is pieces[2].
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = resource_id.find('/', start);
    // For the last piece `slash` is npos, and substr clamps the oversized count to the end of the
    // string.
    pieces.push_back(resource_id.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The size test guards the indexing up to pieces[3]. The comparison is case-sensitive, so
  // "resourceGroups" does not match and gives an empty id.
  if (pieces.size() > 3 && pieces[1] == "subscriptions" && !pieces[2].empty() &&
      pieces[3] == "resourcegroups") {
    return std::string(pieces[2]);
  }
  return {};
}

}  // namespace

base::Result<AzureIdentity> ReadAzureIdentity(const nlohmann::json& claims) {
  auto resource_id = StringClaim(claims, "xms_mirid");
  if (!resource_id) return base::Fail(resource_id.error());
  // Both claims are read before either is tested for emptiness, so an "oid" of the wrong type is
  // reported ahead of an empty "xms_mirid".
  auto object_id = StringClaim(claims, "oid");
  if (!object_id) return base::Fail(object_id.error());
  if (resource_id->empty())
    return base::Fail("%s[xms_mirid] claim not present", kAzureParseFailure);
  AzureIdentity identity{SubscriptionID(*resource_id), std::move(*object_id)};
  if (identity.subscription_id.empty()) {
    return base::Fail("%sunable to extract subscription id from [xms_mirid] claim",
                      kAzureParseFailure);
  }
  if (identity.object_id.empty()) {
    return base::Fail("%sobject id [oid] claim not present", kAzureParseFailure);
  }
  return identity;
}

Azure::Azure(const config::AzureCloudProvider& config, bool devmode, CloudKeySetOptions options)
    : CloudTokenAuthenticator(std::move(options)),
      authorizer_(std::make_shared<const Authorizer>(NewAuthorizer(config.allowed_policies))),
      subscription_ids_(config.subscription_ids),
      devmode_(devmode) {}

base::Result<Authenticated> Azure::Validate(const base::Context& ctx,
                                            const AuthenticationToken& token) const {
  auto verified = VerifiedClaims(ctx, token);
  if (!verified) return base::Fail(verified.error());
  auto identity = ReadAzureIdentity(nlohmann::json(*verified));
  if (!identity) return base::Fail(identity.error());
  // Outside development mode an empty list refuses every subscription, since the search then finds
  // nothing.
  if (!devmode_ && std::find(subscription_ids_.begin(), subscription_ids_.end(),
                             identity->subscription_id) == subscription_ids_.end()) {
    return base::Fail(
        "not allowed to issue certificate for Azure identity token with subscription id %s",
        identity->subscription_id);
  }
  return Authenticated{authorizer_, std::make_shared<const AzureParsedToken>(
                                        identity->subscription_id, identity->object_id)};
}

base::Result<std::shared_ptr<Azure>> NewAzure(runtime::Interface& manager,
                                              const config::AzureCloudProvider& config,
                                              bool devmode, CloudKeySetOptions options) {
  // The constructor requires complete options, so this has to come first; kAzureJWKSURL is the
  // key-set address supplied for Azure.
  auto complete = CompleteKeySetOptions(std::move(options), kAzureJWKSURL);
  if (!complete) return base::Fail(complete.error());
  auto azure = std::make_shared<Azure>(config, devmode, std::move(*complete));
  // The manager is given the same object that the caller receives, not a second authenticator.
  if (auto ok = RegisterJWTAuthenticator(manager, azure, "authentication/azure"); !ok) {
    return base::Fail(ok.error());
  }
  return azure;
}

}  // namespace morwick::auth
