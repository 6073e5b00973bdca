// Decoding of parsed document trees with the rules of UnmarshalConfig, for documents
// that arrive in another syntax and are handed over as YAML nodes.
#pragma once

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "config/ca_issuer_configuration.h"

namespace morwick::config {

// Decodes the mapping `root` into `out`. Texts must carry the tag "!" to be read as
// quoted texts; plain scalars resolve as in a YAML file. `strict`: keys that the schema
// lacks are errors ("unknown field %q" with the key's path).
base::Status DecodeDocumentNode(const YAML::Node& root, remote::CAIssuerConfiguration& out,
                                bool strict = false);

}  // namespace morwick::config
