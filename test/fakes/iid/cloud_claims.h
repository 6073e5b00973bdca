// The claims of Azure managed-identity access tokens and Google Compute Engine
// instance identity tokens (full format), for minting with the OIDC emulator.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace morwick::fakes::iid {

// "xms_mirid" /subscriptions/<subscription>/resourcegroups/<group>/providers/... and
// "oid"; empty texts leave the claim out.
nlohmann::json AzureClaims(const std::string& subscription_id, const std::string& object_id,
                           const std::string& resource_group = "rg");

// "google": {"compute_engine": {...}}; an empty instance id leaves "google" out.
nlohmann::json GoogleClaims(const std::string& project_id, int64_t project_number,
                            const std::string& zone, const std::string& instance_id);

}  // namespace morwick::fakes::iid
