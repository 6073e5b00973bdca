// Label selectors over namespaces, as connection objects' allowReferencesFrom holds them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "connection/connection_object.h"

namespace morwick::connection {

// One requirement of a selector. Thread safety: plain value.
struct LabelRequirement {
  enum class Op { kEquals, kIn, kNotIn, kExists, kDoesNotExist };
  std::string key;
  Op op = Op::kEquals;
  std::vector<std::string> values;  // sorted

  bool Matches(const std::map<std::string, std::string>& labels) const;
  // The usual text form: "key=value", "key in (a,b)", "key notin (a,b)", "key", "!key".
  std::string String() const;
};

// The requirements of `selector`, sorted by key (matchLabels as equality). An empty
// selector gives none, which every set of labels satisfies. Errors: an unknown
// operator, no values for In or NotIn, values for Exists or DoesNotExist.
base::Result<std::vector<LabelRequirement>> SelectorRequirements(const LabelSelector& selector);

}  // namespace morwick::connection
