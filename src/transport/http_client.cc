/*
 * Sends one request through the transport under a time-out and words a failure with the method and
 * URL. A response with an error status still counts as a success here.
 */
#include "transport/http_client.h"

#include <cctype>
#include <utility>

#include "transport/url.h"

namespace morwick::transport {

HttpClient::HttpClient(std::shared_ptr<runtime::HttpRoundTripper> transport, base::Duration timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

base::Result<runtime::ClientResponse> HttpClient::Do(const base::Context& ctx,
                                                     const runtime::ClientRequest& request) const {
  auto [call_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  base::Result<runtime::ClientResponse> response = transport_->RoundTrip(call_ctx, request);
  cancel();
  if (!response)
    return std::unexpected(
        URLError(MethodOperation(request.method), request.url, response.error()));
  return response;
}

std::string MethodOperation(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op;
  // The casts matter because tolower and toupper are undefined for negative char values. "POST"
  // becomes "post", then "Post"; op[0] exists because an empty method returned above.
  for (char c : method)
    op.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

}  // namespace morwick::transport
