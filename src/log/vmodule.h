// Per-source-file verbosity: "pattern=N,pattern=N". A pattern is a glob ('*', '?')
// matched against the source file name without its extension, or against the full
// path without extension when the pattern contains a '/'.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morwick::log {

// Thread safety: immutable after Parse; safe for concurrent use.
class VModule {
 public:
  VModule() = default;
  static base::Result<VModule> Parse(std::string_view text);

  bool empty() const { return rules_.empty(); }
  // The level of the first pattern matching `file`, if any.
  std::optional<int> LevelFor(std::string_view file) const;

 private:
  struct Rule {
    std::string pattern;
    int level = 0;
  };
  std::vector<Rule> rules_;
};

}  // namespace morwick::log
