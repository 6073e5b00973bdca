// A client of one of the maker's services: a transport stack plus one overall
// time-out per call (retries and their waits included).
#pragma once

#include <memory>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "runtime/http_client.h"

namespace morwick::transport {

// Thread safety: safe for concurrent use.
class HttpClient {
 public:
  HttpClient(std::shared_ptr<runtime::HttpRoundTripper> transport, base::Duration timeout);

  // Sends `request` and returns the answer, whatever its status. A failure to get an
  // answer is URLError(<method>, url, cause) with the method written "Get", "Post", ...
  base::Result<runtime::ClientResponse> Do(const base::Context& ctx,
                                           const runtime::ClientRequest& request) const;

 private:
  std::shared_ptr<runtime::HttpRoundTripper> transport_;
  base::Duration timeout_;
};

// "Get" for "GET" or an empty method, "Post" for "POST", and so on.
std::string MethodOperation(std::string_view method);

}  // namespace morwick::transport
