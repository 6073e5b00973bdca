/*
 * Lays out flag help as two aligned columns, leaving out hidden flags and sorting by long name;
 * FlagGroupUsages does this group by group, so each group has its own column width.
 */
#include "app/help.h"

#include <algorithm>

#include "base/format.h"

namespace morwick::app {
namespace {

// CLI11 treats an option with an empty group name as hidden.
bool Hidden(const CLI::Option* flag) { return flag->get_group().empty(); }

// The default value as help shows it, or "" for the zero value.
std::string DefaultSuffix(const CLI::Option* flag) {
  const std::string value = flag->get_default_str();
  // A numeric default of 8080 shows as (default 8080), while 0 and false add nothing.
  if (value.empty() || value == "0" || value == "false") return "";
  if (flag->get_type_name() == "string") return base::Sprintf(" (default %q)", value);
  return " (default " + value + ")";
}

}  // namespace

std::string FlagUsages(const std::vector<const CLI::Option*>& flags) {
  std::vector<const CLI::Option*> visible;
  for (const CLI::Option* flag : flags) {
    if (!Hidden(flag)) visible.push_back(flag);
  }
  // Sorting reads the first long name, so visible flags must have one.
  std::sort(visible.begin(), visible.end(), [](const CLI::Option* a, const CLI::Option* b) {
    return a->get_lnames().front() < b->get_lnames().front();
  });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const CLI::Option* flag : visible) {
    // The six spaces take the place of a short name such as "  -h, ", so the long names line up
    // either way.
    std::string left = flag->get_snames().empty() ? "      --" + flag->get_lnames().front()
                                                  : "  -" + flag->get_snames().front() + ", --" +
                                                        flag->get_lnames().front();
    if (!flag->get_type_name().empty()) left += " " + flag->get_type_name();
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), flag->get_description() + DefaultSuffix(flag));
  }
  std::string out;
  for (const auto& [left, help] : lines) {
    // Help text starts at width + 3: with width 20, a left part of 12 characters gets 11 spaces.
    // Further lines of the same help text are indented by 23 to match.
    out += left + std::string(width - left.size() + 3, ' ');
    for (char c : help) {
      out += c;
      if (c == '\n') out += std::string(width + 3, ' ');
    }
    out += '\n';
  }
  return out;
}

std::string FlagGroupUsages(const std::vector<FlagGroup>& groups) {
  std::string out;
  for (const FlagGroup& group : groups) {
    // A group whose flags are all hidden gets no heading either.
    const bool any_visible = std::any_of(group.flags.begin(), group.flags.end(),
                                         [](const CLI::Option* flag) { return !Hidden(flag); });
    if (!any_visible) continue;
    out += "\n" + group.name + " flags:\n\n" + FlagUsages(group.flags);
  }
  return out;
}

}  // namespace morwick::app
