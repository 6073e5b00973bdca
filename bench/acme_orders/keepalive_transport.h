// The ACME bench client's HTTPS transport: one libcurl handle whose connection is kept
// alive from request to request, as an ACME client library's session does.
#pragma once

#include <curl/curl.h>

#include <string>

#include "runtime/http.h"

namespace morwick::bench {

// Thread safety: one request at a time (one transport per worker).
class KeepAliveTransport {
 public:
  // Requests go to `base_url` ("https://host:port") followed by their target; the
  // server's certificate must chain to a root of `ca_pem`.
  KeepAliveTransport(std::string base_url, std::string ca_pem);
  ~KeepAliveTransport();
  KeepAliveTransport(const KeepAliveTransport&) = delete;
  KeepAliveTransport& operator=(const KeepAliveTransport&) = delete;

  // GET, HEAD or POST; the status is 0 when the exchange failed (the reason in the body).
  runtime::HttpResponse Send(const runtime::HttpRequest& request);

 private:
  std::string base_url_;
  std::string ca_pem_;
  CURL* curl_;
};

}  // namespace morwick::bench
