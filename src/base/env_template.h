// Expansion of "{NAME}" environment placeholders in configured names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morwick::base {

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> LookupEnv(const std::string& name);

// Replaces placeholders "{NAME}" (the shortest run from "{" to "}" on one line)
// whose variable is set by its value, even an empty one; placeholders of unset
// variables stay. The matches are found first; then, for each match in order,
// the first occurrence of its exact text is replaced, so a placeholder written
// twice is replaced twice.
std::string ExpandEnvPlaceholders(std::string_view text, const EnvLookup& lookup = LookupEnv);

}  // namespace morwick::base
