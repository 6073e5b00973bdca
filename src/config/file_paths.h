// The files a configuration names, for change watching.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace morwick::config {

// Every non-empty File value reachable through records and present optional
// records (lists are not entered), sorted; a path named twice appears twice.
std::vector<std::string> FilePathsIn(const Config& config);

}  // namespace morwick::config
