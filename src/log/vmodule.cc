/*
 * Parses per-file verbosity rules and finds the one that applies to a source file. Rules keep the
 * order of the text, and that order decides between overlapping patterns.
 */
#include "log/vmodule.h"

#include <fnmatch.h>

#include <charconv>

#include "base/format.h"

namespace morwick::log {

// One bad entry rejects the whole text. A pattern must not be empty, and the level must be a
// complete non-negative int, so "a=2x" and "=2" both fail.
base::Result<VModule> VModule::Parse(std::string_view text) {
  VModule result;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;  // a trailing comma is harmless
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return base::Fail("invalid vmodule entry %q: expect comma-separated list of pattern=N", item);
    }
    const std::string_view level_text = item.substr(eq + 1);
    int level = 0;
    const auto [end, ec] =
        std::from_chars(level_text.data(), level_text.data() + level_text.size(), level);
    if (ec != std::errc() || end != level_text.data() + level_text.size() || level < 0) {
      return base::Fail("invalid vmodule level %q in %q: expect a non-negative integer", level_text,
                        item);
    }
    result.rules_.push_back(Rule{std::string(item.substr(0, eq)), level});
  }
  return result;
}

std::optional<int> VModule::LevelFor(std::string_view file) const {
  if (rules_.empty()) return std::nullopt;
  std::string_view path = file;
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot counts as the start of an extension only after the last slash, so "a.b/file" is left
  // whole, while "src/orb/connector.cc" gives "src/orb/connector" and the base "connector".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    path = path.substr(0, dot);
  }
  const std::string full(path);
  const std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // The first match wins: with "a*=1,ab=5" the file ab.cc gets level 1.
  for (const Rule& rule : rules_) {
    const bool with_dir = rule.pattern.find('/') != std::string::npos;
    const std::string& subject = with_dir ? full : base;
    if (fnmatch(rule.pattern.c_str(), subject.c_str(), FNM_PATHNAME) == 0) return rule.level;
  }
  return std::nullopt;
}

}  // namespace morwick::log
