// What the emulator serves and the discovery documents that describe it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kube/resource.h"

namespace morwick::fakes::kube {

// The served resource of that group, version and plural, or nullptr.
const morwick::kube::Resource* FindResource(const std::string& group, const std::string& version,
                                            const std::string& plural);
// The document of a discovery path (/api, /apis, /api/v1, /apis/<group>/<version>)
// given as path segments, or nullopt when the path is not a discovery path.
std::optional<nlohmann::json> DiscoveryDocument(const std::vector<std::string>& segments);
nlohmann::json VersionDocument();

}  // namespace morwick::fakes::kube
