// The HTTP client that authenticators fetch key sets and discovery documents with.
#pragma once

#include <memory>

#include "base/error.h"
#include "runtime/http_client.h"

namespace morwick::auth {

// A client over the system trust store with the transport's default settings; it
// sets no overall time limit, so requests end with their context.
base::Result<std::shared_ptr<runtime::HttpRoundTripper>> DefaultHttpClient();

}  // namespace morwick::auth
