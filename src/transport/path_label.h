// The path label of the outgoing-request metrics: known API paths with their
// identifiers replaced by placeholders, "unknown" for everything else.
#pragma once

#include <string>
#include <string_view>

namespace morwick::transport {

// The label for a URL path (see the table in path_label.cc).
std::string NormalizePathLabel(std::string_view path);

}  // namespace morwick::transport
