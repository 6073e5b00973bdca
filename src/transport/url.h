// URLs of the maker's services: parsing, password masking in messages, and the
// normalisation of configured base URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morwick::transport {

// An absolute URL split into its parts, kept as written (not decoded).
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the text after "scheme:" when it does not start with "/"
  std::string user;    // user information before "@", with any password
  bool has_user = false;
  std::string host;  // host and optional ":port"
  std::string path;
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;
  bool has_fragment = false;

  // The URL written back; a password in the user information is kept.
  std::string String() const;
};

// Splits `raw`. Fails on control characters, a scheme that does not start with a
// letter ("missing protocol scheme"), a bad port and invalid percent escapes.
base::Result<URL> ParseURL(std::string_view raw);

// `raw` with the password of its user information replaced by "***".
std::string MaskPassword(std::string_view raw);

// The error of an operation on a URL: `<op> "<url with masked password>": <cause>`,
// wrapping the cause.
base::Error URLError(std::string_view op, std::string_view url, const base::Error& cause);

// Checks a service base URL and writes it in one form: http or https with a host, no
// user information and no opaque part; trailing "/" removed from the path, and, when
// `remove_suffix` is given, a final "/<suffix>" (compared case-insensitively) cut off
// the path as well. Errors are URLError("parse", url, reason).
base::Result<std::string> ValidateAndUniformiseURL(
    std::string_view url, std::optional<std::string_view> remove_suffix = std::nullopt);

}  // namespace morwick::transport
