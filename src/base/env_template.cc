/*
 * Reads environment variables and fills {name} placeholders in a text. Placeholders are first
 * collected from the original text, then replaced one by one in a copy; a name for which the
 * lookup has no value keeps its braces.
 */
#include "base/env_template.h"

#include <cstdlib>
#include <vector>

namespace morwick::base {

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string ExpandEnvPlaceholders(std::string_view text, const EnvLookup& lookup) {
  std::vector<std::string_view> matches;
  for (size_t pos = 0; (pos = text.find('{', pos)) != std::string_view::npos;) {
    const size_t end = text.find_first_of("}\n", pos + 1);
    if (end == std::string_view::npos) break;
    // A placeholder cannot span lines, so a brace whose line ends before its '}' is passed over.
    if (text[end] == '\n') {
      pos = end + 1;
      continue;
    }
    // A repeated placeholder is listed once per occurrence, since each pass below replaces one.
    matches.push_back(text.substr(pos, end - pos + 1));
    pos = end + 1;
  }
  std::string out(text);
  for (std::string_view match : matches) {
    std::optional<std::string> value = lookup(std::string(match.substr(1, match.size() - 2)));
    if (!value) continue;
    const size_t at = out.find(match);
    if (at != std::string::npos) out.replace(at, match.size(), *value);
  }
  return out;
}

}  // namespace morwick::base
