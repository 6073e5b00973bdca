#include "auth/remote_key_set.h"

#include <mutex>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "auth/jwk.h"
#include "auth/remote_document.h"
#include "auth/verified_signatures.h"
#include "base/format.h"
#include "base/notification.h"
#include "base/url.h"
#include "log/global.h"

namespace morwick::auth {
namespace {

using Keys = std::shared_ptr<const std::vector<JSONWebKey>>;

// The payload of `jws` if a key of `keys` with the token's key identifier (every
// key when it has none) verifies it.
std::optional<std::string> TryKeys(const JWS& jws, const Keys& keys) {
  if (!keys) return std::nullopt;
  for (const JSONWebKey& key : *keys) {
    if (!jws.key_id.empty() && key.key_id() != jws.key_id) continue;
    if (key.verifier() != nullptr && key.verifier()->Verify(jws)) return jws.payload;
  }
  return std::nullopt;
}

class RemoteKeySet final : public KeySet {
 public:
  RemoteKeySet(std::shared_ptr<runtime::HttpRoundTripper> client, std::string url,
               const base::Clock& clock)
      : client_(std::move(client)), url_(std::move(url)), clock_(clock) {}

  ~RemoteKeySet() override {
    std::thread fetcher;
    base::CancelFunc cancel;
    {
      std::unique_lock lock(mu_);
      fetcher = std::move(fetcher_);
      cancel = std::move(cancel_fetch_);
    }
    if (cancel) cancel();
    if (fetcher.joinable()) fetcher.join();
  }

  base::Result<std::string> VerifySignature(const base::Context& ctx,
                                            const JWS& jws) const override {
    auto [cached, refresh_allowed, generation] = KeysFromCache();
    const VerifiedSignatures::Digest digest = VerifiedSignatures::Of(jws);
    if (verified_.Contains(digest, cached.get())) return jws.payload;
    if (auto payload = TryKeys(jws, cached)) {
      verified_.Remember(digest, cached);
      return *payload;
    }
    if (refresh_allowed) {
      auto fetched = KeysFromRemote(ctx, generation);
      if (!fetched) return base::Fail("fetching keys %w", fetched.error());
      if (auto payload = TryKeys(jws, *fetched)) {
        verified_.Remember(digest, *fetched);
        return *payload;
      }
    }
    return base::Fail("failed to verify id token signature");
  }

  base::Status LastFetch() const override {
    std::shared_lock lock(mu_);
    if (!last_fetch_error_) return base::Ok();
    std::string text = last_fetch_error_->message();
    if (text.size() > kMaxFetchErrorText) text = text.substr(0, kMaxFetchErrorText) + "...";
    return base::Fail("last fetch of JWK Set %s failed: %s", base::RedactURL(url_), text);
  }

  // `seen` is the generation of the cache the caller found wanting: when a fetch has
  // published keys since, those are returned instead of fetching again, so that a
  // caller that comes late to a shared fetch does not start another one.
  base::Result<Keys> KeysFromRemote(const base::Context& ctx, uint64_t seen) const {
    std::shared_ptr<Inflight> inflight;
    {
      std::unique_lock lock(mu_);
      if (!inflight_ && generation_ != seen) return cached_keys_;
      if (!inflight_) StartFetch(ctx);
      inflight = inflight_;
    }
    if (auto waited = inflight->done.Wait(ctx); !waited) return base::Fail(waited.error());
    if (inflight->err) return base::Fail(*inflight->err);
    return inflight->keys;
  }

 private:
  struct Inflight {
    base::Notification done;
    Keys keys;
    std::optional<base::Error> err;
  };

  // The usable cached keys, whether a fetch is allowed, and the cache's generation.
  std::tuple<Keys, bool, uint64_t> KeysFromCache() const {
    std::shared_lock lock(mu_);
    if (cached_keys_time_ == base::TimePoint()) return {nullptr, true, generation_};
    const auto age = clock_.Now() - cached_keys_time_;
    if (age < kKeySetRefreshInterval) return {cached_keys_, false, generation_};
    if (age < kKeySetMaxAge) return {cached_keys_, true, generation_};
    return {nullptr, true, generation_};
  }

  // REQUIRES: mu_ held for writing, no fetch in progress.
  void StartFetch(const base::Context& ctx) const {
    // The previous fetch has published its result; its task is ending.
    if (fetcher_.joinable()) fetcher_.join();
    auto [fetch_ctx, cancel] = base::WithCancel(base::WithoutCancel(ctx));
    cancel_fetch_ = cancel;
    inflight_ = std::make_shared<Inflight>();
    fetcher_ = std::thread([this, fetch_ctx = fetch_ctx, inflight = inflight_] {
      auto keys = UpdateKeys(fetch_ctx);
      if (keys) {
        inflight->keys = *keys;
      } else {
        inflight->err = keys.error();
        log::FromContext(fetch_ctx).Error(keys.error(), "failed to fetch JWK Set", "url",
                                          base::RedactURL(url_));
      }
      // The cache is filled before waiters return, so that they and later callers see
      // the new keys and their fetch time.
      {
        std::unique_lock lock(mu_);
        if (keys) {
          cached_keys_ = *keys;
          cached_keys_time_ = clock_.Now();
          ++generation_;
          last_fetch_error_.reset();
        } else {
          last_fetch_error_ = keys.error();
        }
        inflight_.reset();
      }
      inflight->done.Notify();
    });
  }

  base::Result<Keys> UpdateKeys(const base::Context& ctx) const {
    auto response = FetchDocument(ctx, *client_, url_);
    if (!response) return base::Fail("jwks: get keys failed %w", response.error());
    if (response->status != 200) {
      return base::Fail("jwks: get keys failed: %s %s", StatusLine(*response), response->body);
    }
    Keys keys;
    auto decoded = DecodeJSONResponse(*response, [&](std::string_view body) -> base::Status {
      auto parsed = ParseJWKSet(body);
      if (!parsed) return base::Fail(parsed.error());
      keys = std::make_shared<const std::vector<JSONWebKey>>(std::move(*parsed));
      return base::Ok();
    });
    if (!decoded) {
      return base::Fail("jwks: failed to decode keys: %v %s", decoded.error(), response->body);
    }
    return keys;
  }

  const std::shared_ptr<runtime::HttpRoundTripper> client_;
  const std::string url_;
  const base::Clock& clock_;

  mutable std::shared_mutex mu_;
  mutable std::shared_ptr<Inflight> inflight_;  // guarded by mu_
  mutable Keys cached_keys_;                    // guarded by mu_
  mutable base::TimePoint cached_keys_time_;    // guarded by mu_; zero before the first fetch
  mutable std::optional<base::Error> last_fetch_error_;  // guarded by mu_
  mutable uint64_t generation_ = 0;        // guarded by mu_; successful fetches published
  mutable std::thread fetcher_;            // guarded by mu_
  mutable base::CancelFunc cancel_fetch_;  // guarded by mu_
  mutable VerifiedSignatures verified_;
};

}  // namespace

base::Result<std::shared_ptr<KeySet>> KeySetFromJWKS(
    const base::Context& ctx, std::shared_ptr<runtime::HttpRoundTripper> client,
    const std::string& jwks_url, const KeySetOptions& options) {
  if (auto ok = base::ValidateURL(jwks_url, options.allow_insecure); !ok)
    return base::Fail(ok.error());
  auto key_set = std::make_shared<RemoteKeySet>(
      std::move(client), jwks_url, options.clock ? *options.clock : base::SystemClock());
  if (auto keys = key_set->KeysFromRemote(ctx, 0); !keys) return base::Fail(keys.error());
  return key_set;
}

}  // namespace morwick::auth
