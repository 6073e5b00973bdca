// The HTTP request and response of every HTTP and HTTPS server, and the handler
// signature that services (readiness, metrics, chain, REST API) implement.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace morwick::runtime {

// Header fields in arrival order; names compare case-insensitively.
// REQUIRES: external synchronization for mutation.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Appends a value, keeping earlier ones.
  void Add(std::string_view name, std::string value);
  void Remove(std::string_view name);
  // The first value of `name`, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct HttpRequest {
  std::string method;
  // The request target as sent: path and optional query.
  std::string target;
  // The percent-decoded path of the target; routes match it exactly.
  std::string path;
  // The text after '?' in the target, not decoded.
  std::string raw_query;
  HttpHeaders headers;
  std::string body;
  // Carries the connection's logger (log::FromContext) with the keys "client_address"
  // and "server_address", and the connection's local address under
  // base::kHTTPLocalAddrKey (network "tcp" or "unix"). It is cancelled when the server gives up waiting for running
  // requests at shutdown; handlers that block should honour it.
  base::Context context = base::Context::Background();
  // The peer's address ("127.0.0.1:5000", "[::1]:5000", "@" for an unnamed Unix peer).
  std::string remote_address;

  // The first value of the query parameter `name` (form-decoded), or nullopt when the
  // query does not name it. A parameter without '=' has the empty value.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, called on a server task with the outcome of sending the response.
  std::function<void(const base::Status&)> on_written;
};

// Serves one request. Called concurrently for different requests; implementations
// must be safe for concurrent use. A handler without a Content-Type header gets one
// chosen from the body (text or binary).
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Percent-decodes a URL path ("%2F" becomes "/"); an invalid escape is an error.
base::Result<std::string> UnescapePath(std::string_view path);

// A plain-text response with Go's error-page headers (text/plain; charset=utf-8 and
// X-Content-Type-Options: nosniff) and `text` plus a line break as body.
HttpResponse TextError(int status, std::string_view text);

}  // namespace morwick::runtime
