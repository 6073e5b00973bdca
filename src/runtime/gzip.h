// gzip compression of response bodies.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morwick::runtime {

// `data` as one gzip member (RFC 1952).
base::Result<std::string> Gzip(std::string_view data);

// True when an Accept-Encoding header value accepts gzip (a "gzip" coding whose
// quality is not zero).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace morwick::runtime
