// Policy properties for tests, written in one line.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"

namespace morwick::policy {

using Values = std::vector<std::string>;

inline config::Property Prop(std::string type, Values allowed = {}, Values defaults = {},
                             int64_t min = 0, int64_t max = 0) {
  return config::Property{std::move(type), std::move(allowed), std::move(defaults), min, max};
}

}  // namespace morwick::policy
