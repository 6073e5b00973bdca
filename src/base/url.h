// The URLs that key sets and discovery documents are fetched from.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morwick::base {

// `url` with the password of its user information replaced by "***" (the user name
// stays), so that credentials never reach logs or error texts.
std::string RedactURL(std::string_view url);

// Checks a key-set or discovery URL: it must parse (absolute, with a scheme, no
// control characters or spaces), use "https" (or "http" too when `allow_insecure`),
// and have a host, no user information and no opaque part. Every failure reads
// `parse "<RedactURL(url)>": <reason>`, the reasons being "missing protocol scheme",
// "invalid character in URL", "should start with \"https://\"" (with
// ` (or "http://" because you have configured "allow insecure http requests")`
// added when `allow_insecure`), "should contain a host", "should not contain user
// info", "should not contain opaque data".
base::Status ValidateURL(std::string_view url, bool allow_insecure);

}  // namespace morwick::base
