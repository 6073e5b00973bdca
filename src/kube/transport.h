// The HTTPS transport of the Kubernetes client: one request at a time per call,
// on libcurl, with the TLS settings and credentials of a RestConfig.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "kube/rest_config.h"

namespace morwick::kube {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string path;    // path and query, such as "/api/v1/namespaces/x/events?limit=5"
  std::string body;    // JSON; empty for GET and DELETE
  // The body's media type; empty: "application/json".
  std::string content_type;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Thread safety: safe for concurrent use; every call has its own connection state.
class Transport {
 public:
  virtual ~Transport() = default;

  // Sends the request and reads the whole response, failing after `timeout` or
  // when `ctx` ends. Any HTTP status is a response; only transport failures are errors.
  virtual base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& request,
                                        base::Duration timeout) = 0;

  // Sends the request and, when the answer is 200, hands every line of the body to
  // `on_line` as it arrives, until the server ends the body, `ctx` ends (success)
  // or `on_line` fails (that error). Any other status is returned with its body.
  // Lines longer than `max_line` fail the stream.
  virtual base::Result<HttpResponse> Stream(
      const base::Context& ctx, const HttpRequest& request,
      const std::function<base::Status(std::string_view line)>& on_line, size_t max_line) = 0;
};

// A libcurl transport for `config` sending `user_agent`. Fails when the
// configuration's host is not an http(s) URL.
base::Result<std::shared_ptr<Transport>> NewCurlTransport(const RestConfig& config,
                                                          std::string user_agent);

}  // namespace morwick::kube
