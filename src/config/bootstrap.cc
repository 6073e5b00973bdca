/*
 * Names the configured bootstrap: the first section set, in the order file, selfSigned, kova, orb,
 * gives the type, and the type gives the mode.
 */
#include "config/config.h"

namespace morwick::config {

std::string_view Bootstrap::Type() const {
  if (file) return "file";
  if (self_signed) return "selfSigned";
  if (kova) return "kova";
  if (orb) return "orb";
  return "unknown";
}

std::string_view Bootstrap::Mode() const {
  const std::string_view type = Type();
  if (type == "file" || type == "selfSigned") return "dev";
  if (type == "kova" || type == "orb") return "talvex";
  return "unknown";
}

}  // namespace morwick::config
