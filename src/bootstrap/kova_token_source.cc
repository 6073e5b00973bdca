/*
 * Trades signed assertions for bearer tokens and hands out the cached token while it lasts.
 * AccessToken guards the cache with mu_ and uses exchanging_ to let one caller at a time run
 * Exchange with the lock released, while others wait on cv_. EndpointURL and PathSegment build
 * URLs and escape text, both here and for the client.
 */
#include "bootstrap/kova_token_source.h"

#include <utility>

#include "base/format.h"
#include "bootstrap/kova_client.h"
#include "bootstrap/kova_errors.h"
#include "bootstrap/kova_wire.h"
#include "transport/json_exchange.h"
#include "transport/url.h"

namespace morwick::bootstrap::kova {
namespace {

constexpr std::string_view kGrantType = "urn:ietf:params:oauth:grant-type:jwt-bearer";

}  // namespace

base::Result<std::string> EndpointURL(std::string_view base_url, std::string_view path) {
  base::Result<transport::URL> url = transport::ParseURL(base_url);
  if (!url) return std::unexpected(transport::URLError("parse", base_url, url.error()));
  // The path is replaced, not joined: a base path "/api" is lost.
  url->path = std::string(path);
  url->opaque.clear();
  url->has_fragment = false;
  url->fragment.clear();
  return url->String();
}

std::string PathSegment(std::string_view segment) {
  std::string out;
  for (char c : segment) {
    // The cast matters: std::isalnum is undefined for most negative values, and byte 0xE9 must
    // give "%E9".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out += base::Sprintf("%%%02X", static_cast<unsigned>(u));
    }
  }
  return out;
}

TokenSource::TokenSource(std::shared_ptr<transport::HttpClient> http, AssertionGenerator generator,
                         std::string base_url, const base::Clock& clock)
    : http_(std::move(http)),
      generator_(std::move(generator)),
      base_url_(std::move(base_url)),
      clock_(clock) {}

base::Result<std::string> TokenSource::AccessToken(const base::Context& ctx) {
  // Wakes this caller when its context ends while another caller exchanges. Declared
  // before the lock so that it is unregistered after the lock is released.
  base::AfterDoneRegistration wake = ctx.AfterDone([this] {
    // Taking mu_ keeps the notification from falling between a waiter's test of its condition and
    // its sleep, where it would be lost.
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (true) {
    // A token expiring at second 300 is reused at 239 but not at 240, since 240 + 60 is not below
    // 300.
    if (access_token_ && clock_.Now() + kTokenRenewMargin < expiration_time_) {
      return *access_token_;
    }
    if (!exchanging_) break;
    // After waking, the loop tests the cache again; if the exchange failed, one of the waiters
    // goes on to run its own.
    cv_.wait(lock, [&] { return !exchanging_ || ctx.Done(); });
    if (std::optional<base::Error> err = ctx.Err()) return std::unexpected(*err);
  }
  exchanging_ = true;
  // Unlocked during the request, so that others can start waiting and their context callbacks can
  // take mu_.
  lock.unlock();
  base::Result<std::pair<std::string, base::TimePoint>> fresh = Exchange(ctx);
  lock.lock();
  exchanging_ = false;
  // Woken callers need mu_ to go on, and it is held until return, when a new token is already
  // stored.
  cv_.notify_all();
  if (!fresh) return std::unexpected(fresh.error());
  access_token_ = fresh->first;
  expiration_time_ = fresh->second;
  return fresh->first;
}

base::Result<std::pair<std::string, base::TimePoint>> TokenSource::Exchange(
    const base::Context& ctx) {
  // Runs without mu_, so it must not touch the guarded members; AccessToken stores the result.
  base::Result<std::string> assertion = generator_.Generate(clock_);
  if (!assertion) return std::unexpected(assertion.error());
  base::Result<std::string> url = EndpointURL(base_url_, kTokenPath);
  if (!url) return std::unexpected(url.error());
  runtime::ClientRequest request;
  request.method = "POST";
  request.url = *url;
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // Keys in alphabetical order.
  request.body = "assertion=" + PathSegment(*assertion) + "&grant_type=" + PathSegment(kGrantType);
  base::Result<AccessTokenInformation> info = transport::DoAndParseResponse<AccessTokenInformation>(
      *http_, ctx, request, transport::JSONSuccess<AccessTokenInformation>(),
      transport::JSONError<NEBResponseErrors>());
  if (!info) return std::unexpected(info.error());
  // The lifetime is counted from after the answer was parsed, so the expiry is late by the
  // answer's travel time.
  return std::pair{std::move(info->access_token),
                   clock_.Now() + std::chrono::seconds(info->expires_in)};
}

}  // namespace morwick::bootstrap::kova
