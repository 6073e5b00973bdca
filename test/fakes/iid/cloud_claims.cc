/*
 * Builds the claims that describe a virtual machine to a token verifier, one function for each
 * cloud, as plain JSON that still has to be signed into a token.
 */
#include "fakes/iid/cloud_claims.h"

namespace morwick::fakes::iid {

nlohmann::json AzureClaims(const std::string& subscription_id, const std::string& object_id,
                           const std::string& resource_group) {
  nlohmann::json claims = {{"aud", "https://management.azure.com/"}, {"sub", object_id}};
  if (!subscription_id.empty()) {
    // Subscription "s1" with group "rg" gives a path that begins
    // /subscriptions/s1/resourcegroups/rg/providers.
    claims["xms_mirid"] = "/subscriptions/" + subscription_id + "/resourcegroups/" +
                          resource_group + "/providers/Microsoft.Compute/virtualMachines/vm-1";
  }
  if (!object_id.empty()) claims["oid"] = object_id;
  return claims;
}

nlohmann::json GoogleClaims(const std::string& project_id, int64_t project_number,
                            const std::string& zone, const std::string& instance_id) {
  nlohmann::json claims = {{"aud", "https://morwick.test"}, {"sub", "1234567890"}};
  // The instance ID alone decides: when it is empty, the project, number and zone are dropped with
  // it.
  if (!instance_id.empty()) {
    claims["google"] = {{"compute_engine",
                         {{"instance_id", instance_id},
                          {"instance_name", "vm-1"},
                          {"project_id", project_id},
                          {"project_number", project_number},
                          {"zone", zone}}}};
  }
  return claims;
}

}  // namespace morwick::fakes::iid
