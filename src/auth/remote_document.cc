/*
 * Fetches a document over HTTP and turns bad answers into readable errors. FetchDocument succeeds
 * for whatever status the server sends, so callers check the status themselves, using StatusLine
 * for the message, before they pass the response to DecodeJSONResponse. The decoder is supplied by
 * the caller and keeps its own result; only its status comes back.
 */
#include "auth/remote_document.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cctype>

#include "base/format.h"

namespace morwick::auth {
namespace {

// The media type of a Content-Type value, lower-cased and without parameters.
std::string MediaType(std::string_view content_type) {
  // Without a ";" find returns npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" ends up as "application/json".
  content_type = content_type.substr(0, content_type.find(';'));
  // The cast matters: isspace is undefined for negative char values, which bytes above 127 can be.
  while (!content_type.empty() && std::isspace(static_cast<unsigned char>(content_type.front()))) {
    content_type.remove_prefix(1);
  }
  while (!content_type.empty() && std::isspace(static_cast<unsigned char>(content_type.back()))) {
    content_type.remove_suffix(1);
  }
  std::string out(content_type);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

base::Result<runtime::ClientResponse> FetchDocument(const base::Context& ctx,
                                                    runtime::HttpRoundTripper& client,
                                                    const std::string& url) {
  runtime::ClientRequest request;
  request.method = "GET";
  request.url = url;
  auto response = client.RoundTrip(ctx, request);
  if (response && response->body.size() > kMaxDocumentBytes) {
    response->body.resize(kMaxDocumentBytes);
  }
  return response;
}

std::string StatusLine(const runtime::ClientResponse& response) {
  namespace http = boost::beast::http;
  // A code that Beast does not know maps to the text "<unknown-status>", which is dropped below,
  // so 299 gives just "299".
  const auto reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(response.status)));
  std::string line = std::to_string(response.status);
  if (!reason.empty() && reason != "<unknown-status>") {
    line += ' ';
    line.append(reason.data(), reason.size());
  }
  return line;
}

base::Status DecodeJSONResponse(const runtime::ClientResponse& response,
                                const std::function<base::Status(std::string_view)>& decode) {
  // The body is tried first; the header serves only to choose the error text. A missing header
  // reads as empty and so takes the first message.
  auto ok = decode(response.body);
  if (ok) return ok;
  const std::string content_type(response.headers.Get("Content-Type").value_or(""));
  if (MediaType(content_type) != "application/json") {
    return base::Fail("expected Content-Type = application/json, got %q: %v", content_type,
                      ok.error());
  }
  return base::Fail("got Content-Type = application/json, but could not unmarshal as JSON: %v",
                    ok.error());
}

}  // namespace morwick::auth
