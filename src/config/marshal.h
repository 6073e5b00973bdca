// The effective configuration as YAML, as `validate` prints it.
#pragma once

#include <string>

#include "config/config.h"

namespace morwick::config {

// Writes every key of the configuration with the keys of each mapping in
// lexical order; keys marked as omitted when empty are left out while empty,
// false, zero or absent; other absent records and lists are written as null.
std::string MarshalYAML(const Config& config);

}  // namespace morwick::config
