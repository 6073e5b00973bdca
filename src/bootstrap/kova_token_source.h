// Access tokens of the Kova service account: a fresh assertion exchanged for a bearer
// token, cached until it is within a minute of expiry.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "bootstrap/kova_assertion.h"
#include "transport/http_client.h"

namespace morwick::bootstrap::kova {

// A token is renewed once less than this is left of its lifetime.
inline constexpr base::Duration kTokenRenewMargin = std::chrono::seconds(60);

// Thread safety: safe for concurrent use. Concurrent callers that find no usable
// token share one exchange.
class TokenSource {
 public:
  TokenSource(std::shared_ptr<transport::HttpClient> http, AssertionGenerator generator,
              std::string base_url, const base::Clock& clock);

  // The cached token, or a new one from the token endpoint. A failed exchange leaves
  // the cache as it was. The token must never be logged or put in an error.
  base::Result<std::string> AccessToken(const base::Context& ctx);

 private:
  base::Result<std::pair<std::string, base::TimePoint>> Exchange(const base::Context& ctx);

  std::shared_ptr<transport::HttpClient> http_;
  const AssertionGenerator generator_;
  const std::string base_url_;
  const base::Clock& clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool exchanging_ = false;                  // guarded by mu_
  std::optional<std::string> access_token_;  // guarded by mu_
  base::TimePoint expiration_time_;          // guarded by mu_
};

// The URL of `path` on the host of `base_url`: the path replaces the base URL's path;
// scheme, host and query are kept.
base::Result<std::string> EndpointURL(std::string_view base_url, std::string_view path);

// `segment` percent-encoded for use as one path segment.
std::string PathSegment(std::string_view segment);

}  // namespace morwick::bootstrap::kova
