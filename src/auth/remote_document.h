// Fetching the JSON documents of identity providers (JWK Sets, discovery documents).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "runtime/http_client.h"

namespace morwick::auth {

// The most body bytes read from a provider; a longer body is cut there (and then
// fails to decode).
inline constexpr size_t kMaxDocumentBytes = 1 << 20;

// GETs `url` and returns the response with its body cut to kMaxDocumentBytes.
// Errors are the transport's (the context's own error once `ctx` ends).
base::Result<runtime::ClientResponse> FetchDocument(const base::Context& ctx,
                                                    runtime::HttpRoundTripper& client,
                                                    const std::string& url);

// The status line of `response`, for example "404 Not Found".
std::string StatusLine(const runtime::ClientResponse& response);

// Runs `decode` on the body. When it fails: "expected Content-Type =
// application/json, got %q: %v" if the response's media type is not
// application/json, else "got Content-Type = application/json, but could not
// unmarshal as JSON: %v". A body that decodes is accepted whatever its media type.
base::Status DecodeJSONResponse(const runtime::ClientResponse& response,
                                const std::function<base::Status(std::string_view)>& decode);

}  // namespace morwick::auth
