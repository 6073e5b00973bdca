/*
 * Reduces a URL path to a metric label, replacing the names and UUIDs of known API paths by
 * placeholders. NormalizePathLabel brings the path to one form, then tries the suffix table, the
 * exact table and the segment patterns in that order, and the first hit decides. The tables must
 * be in lower case, because the path is lowered before it is compared with them.
 */
#include "transport/path_label.h"

#include <array>
#include <cctype>
#include <vector>

namespace morwick::transport {
namespace {

// Paths that are their own label when a path ends with them.
constexpr std::array<std::string_view, 7> kOrbEndpoints = {
    "/qorauth/authorize/oauth",         "/qorsdk/identity/self",
    "/qorsdk/certificates/checkpolicy", "/qorsdk/certificates/reset",
    "/qorsdk/certificates/request",     "/qorsdk/metadata/get",
    "/qorsdk/certificates/retrieve",
};

constexpr std::array<std::string_view, 2> kExactPaths = {"/v1/useraccounts",
                                                         "/v1/edgeencryptionkeys"};

// Segment patterns, tried in order; a bracketed segment stands for any non-empty one.
constexpr std::array<std::string_view, 7> kPatterns = {
    "outagedetection/v1/applications/[application-name]/certificateissuingtemplates",
    "outagedetection/v1/applications/[application-name]/certificateissuingtemplates/"
    "[issuing-template-name]",
    "outagedetection/v1/applications/name/[application-name]",
    "outagedetection/v1/certificaterequests",
    "outagedetection/v1/certificaterequests/[certificate-request-uuid]",
    "outagedetection/v1/certificates/[certificate-uuid]",
    "outagedetection/v1/certificates/[certificate-uuid]/contents",
};

// Keeps empty segments: "a//b" gives "a", "" and "b", and an empty string gives one empty segment,
// so the result has at least one element. The parts are views into the text behind `s`, which must
// outlive them.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Takes the segments by value because it drops empty ones from the end, which lets a path with
// extra closing slashes still match. After that the counts must be equal; a pattern never matches
// just the start of a path.
bool Matches(std::string_view pattern, std::vector<std::string_view> segments) {
  while (segments.size() > 1 && segments.back().empty()) segments.pop_back();
  const std::vector<std::string_view> want = Split(pattern);
  if (segments.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with('[')) {
      if (segments[i].empty()) return false;
    } else if (want[i] != segments[i]) {
      return false;
    }
  }
  return true;
}

// `path` with a leading slash.
std::string Rooted(std::string_view path) {
  std::string rooted = "/";
  rooted += path;
  return rooted;
}

}  // namespace

std::string NormalizePathLabel(std::string_view raw) {
  std::string lower;
  for (char c : raw)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view trimmed = lower;
  if (trimmed.starts_with('/')) trimmed.remove_prefix(1);
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // "/V1/UserAccounts/" has become "v1/useraccounts" by now and gets its leading slash back for
  // the table look-ups. One slash at most is removed from each end.
  const std::string path = Rooted(trimmed);

  for (std::string_view endpoint : kOrbEndpoints) {
    // The label is the whole path, so whatever precedes the endpoint stays in it.
    if (std::string_view(path).ends_with(endpoint)) return path;
  }
  for (std::string_view exact : kExactPaths) {
    if (path == exact) return path;
  }
  const std::vector<std::string_view> segments = Split(trimmed);
  // The order matters where two patterns fit:
  // "outagedetection/v1/applications/name/certificateissuingtemplates" also fits the third
  // pattern, but is labelled by the first.
  for (std::string_view pattern : kPatterns) {
    if (Matches(pattern, segments)) return Rooted(pattern);
  }
  return "unknown";
}

}  // namespace morwick::transport
