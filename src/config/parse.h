// Loading the configuration file.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace morwick::config {

// Files larger than this are refused before they are parsed.
inline constexpr size_t kMaxConfigFileSize = 4 << 20;

// Decodes a YAML (or JSON) document into a fresh Config. A key matches a field
// by its exact name or, failing that, case-insensitively; keys that match no
// field are ignored; a scalar written for a text field is taken as its text;
// null leaves a field as it is, except that it makes optional records and lists
// absent. A value of the wrong type fails with a message naming the field's path.
// No defaults are applied and nothing is validated.
base::Result<Config> UnmarshalConfig(std::string_view text);

// Reads and decodes the file at `path`, then refuses a non-empty `apiVersion`
// or `kind`. Errors: "failed to read config file %q: %s",
// "failed to unmarshal config file %q: %s", and the APIVersion/Kind messages.
base::Result<Config> ParseConfig(std::string_view path);

// Refuses a configuration this binary is too old to read, local or remote: one that
// names an apiVersion ("config APIVersion %q is not supported, please upgrade your
// Morwick binary") or a kind ("config Kind %q is not supported, ...").
base::Status CheckSupportedVersion(std::string_view api_version, std::string_view kind);

}  // namespace morwick::config
