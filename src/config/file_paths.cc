/*
 * Walks the configuration recursively, with the branch for each field picked at compile time from
 * its type, and gathers the paths it meets. A type that matches no branch, such as a plain string
 * or number, adds nothing.
 */
#include "config/file_paths.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "config/schema.h"

namespace morwick::config {
namespace {

template <class T>
void Collect(const T& value, std::vector<std::string>& out) {
  if constexpr (std::is_same_v<T, File>) {
    if (!value.empty()) out.push_back(value.path);
  } else if constexpr (schema::Record<T>) {
    schema::Fields(value,
                   [&](std::string_view, const auto& field, schema::Omit) { Collect(field, out); });
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       }) {
    if (value.has_value()) Collect(*value, out);
  }
}

}  // namespace

std::vector<std::string> FilePathsIn(const Config& config) {
  std::vector<std::string> out;
  Collect(config, out);
  // Sorting makes the result independent of the order in which the schema lists its fields.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace morwick::config
