// The metrics reference (docs/metrics-reference.md) as the running service's
// /metrics describes its families.
#pragma once

#include <string>

namespace morwick::e2e {

// The reference's Markdown for a text exposition: one row per family, in name
// order, with its type, its label names (from its samples; a histogram's "le" left
// out) and its help text.
std::string MetricsReference(const std::string& exposition);

}  // namespace morwick::e2e
