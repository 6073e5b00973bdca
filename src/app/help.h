// Help texts of the commands, with flags listed by group.
#pragma once

#include <string>
#include <vector>

#include "app/options.h"

namespace morwick::app {

// The visible flags of `flags`, one per line, sorted by name, with aligned help
// texts and the default value when it is not the zero value:
//   "  -c, --config string   Filepath to config file. (default \"config.yaml\")"
std::string FlagUsages(const std::vector<const CLI::Option*>& flags);

// For each group with a visible flag: a blank line, "<name> flags:", a blank line and
// the group's FlagUsages.
std::string FlagGroupUsages(const std::vector<FlagGroup>& groups);

}  // namespace morwick::app
