/*
 * Hands default-constructed options to the runtime's HTTP client factory and passes its result
 * through.
 */
#include "auth/default_http_client.h"

namespace morwick::auth {

base::Result<std::shared_ptr<runtime::HttpRoundTripper>> DefaultHttpClient() {
  return runtime::NewHttpClient(runtime::HttpClientOptions{});
}

}  // namespace morwick::auth
