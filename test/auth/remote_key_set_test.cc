#include "auth/remote_key_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "auth/jose_algorithm.h"
#include "auth/jose_peer.h"
#include "auth/jws.h"
#include "auth/key_set_validator.h"
#include "auth/oidc_discovery.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/format.h"
#include "fakes/oidc/oidc_provider.h"
#include "runtime/http_client.h"

namespace morwick::auth {
namespace {

using fakes::oidc::Endpoint;
using fakes::oidc::Fault;
using fakes::oidc::Provider;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

class RemoteKeySetTest : public ::testing::Test {
 protected:
  void SetUp() override { StartProvider({}); }

  void StartProvider(fakes::oidc::ProviderOptions options) {
    provider_.reset();
    auto p = Provider::Start(options);
    ASSERT_TRUE(p) << p.error().message();
    provider_ = std::move(*p);
    client_ = provider_->NewClient();
  }

  base::Result<std::shared_ptr<KeySet>> NewKeySet() {
    return KeySetFromJWKS(base::Context::Background(), client_, provider_->JWKSURL(),
                          {.clock = &clock_});
  }

  // A validator that checks signatures only.
  KeySetValidator SignatureOnly(std::shared_ptr<KeySet> key_set) {
    KeySetValidator v;
    v.key_set = std::move(key_set);
    v.algorithms.assign(AllAsymmetricAlgorithms().begin(), AllAsymmetricAlgorithms().end());
    v.ignore_audience = v.ignore_issuer = v.ignore_subjects = true;
    v.clock = &clock_;
    return v;
  }

  std::string Mint() { return *provider_->Mint({{"sub", "svc-a"}}, std::chrono::hours(100)); }

  base::FakeClock clock_{base::TimePoint(std::chrono::system_clock::now())};
  std::unique_ptr<Provider> provider_;
  std::shared_ptr<runtime::HttpRoundTripper> client_;
};

TEST_F(RemoteKeySetTest, RotatedKeyAcceptedAfterOneSharedFetch) {
  auto key_set = NewKeySet();
  ASSERT_TRUE(key_set) << key_set.error().message();
  KeySetValidator v = SignatureOnly(*key_set);
  const auto ctx = base::Context::Background();
  EXPECT_TRUE(v.Validate(ctx, Mint()));
  EXPECT_EQ(provider_->Fetches(Endpoint::kJWKS), 1);

  provider_->RotateKey();
  const std::string rotated = Mint();
  // Within five minutes of the last fetch nothing is fetched.
  for (int i = 0; i < 2; ++i) {
    auto refused = v.Validate(ctx, rotated);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "failed to verify jwt signature: failed to verify id token signature");
  }
  EXPECT_EQ(provider_->Fetches(Endpoint::kJWKS), 1);

  // Afterwards many concurrent requests share one fetch.
  clock_.Advance(std::chrono::minutes(5));
  std::atomic<int> accepted = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      if (v.Validate(ctx, rotated)) ++accepted;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(accepted, 16);
  EXPECT_EQ(provider_->Fetches(Endpoint::kJWKS), 2);
}

TEST_F(RemoteKeySetTest, FailedFetchKeepsCacheUntilTwelveHours) {
  auto key_set = NewKeySet();
  ASSERT_TRUE(key_set) << key_set.error().message();
  KeySetValidator v = SignatureOnly(*key_set);
  const auto ctx = base::Context::Background();
  const std::string old_token = Mint();
  provider_->RotateKey();
  const std::string new_token = Mint();
  provider_->InjectFault(Endpoint::kJWKS, {.status = 500, .body = "down"});

  clock_.Advance(std::chrono::minutes(6));
  auto refused = v.Validate(ctx, new_token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to verify jwt signature: fetching keys jwks: get keys failed: 500 Internal "
            "Server Error down");
  EXPECT_TRUE(v.Validate(ctx, old_token));  // the cache is still in service

  clock_.Advance(std::chrono::hours(12));
  auto expired = v.Validate(ctx, old_token);
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired.error().message(), HasSubstr("fetching keys jwks: get keys failed: 500"));

  provider_->ClearFaults();
  EXPECT_TRUE(v.Validate(ctx, new_token));
  EXPECT_FALSE(v.Validate(ctx, old_token));
}

TEST_F(RemoteKeySetTest, ConstructionFailures) {
  struct Case {
    std::string name;
    Fault fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not found",
       {.status = 404, .body = "no such set", .content_type = "text/plain"},
       "jwks: get keys failed: 404 Not Found no such set"},
      {"html",
       {.body = "<html>", .content_type = "text/html; charset=utf-8"},
       "jwks: failed to decode keys: expected Content-Type = application/json, got \"text/html; "
       "charset=utf-8\": "},
      {"bad JSON",
       {.body = "{\"keys\":"},
       "jwks: failed to decode keys: got Content-Type = application/json, but could not "
       "unmarshal as JSON: "},
      {"unknown key type",
       {.body = R"({"keys":[{"kty":"DSA"}]})"},
       "jwks: failed to decode keys: got Content-Type = application/json, but could not "
       "unmarshal as JSON: key 0: unsupported key type \"DSA\" {\"keys\":[{\"kty\":\"DSA\"}]}"},
      {"over 1 MiB",
       {.body = R"({"keys":[)" + std::string(1 << 20, ' ') + "]}"},
       "jwks: failed to decode keys: got Content-Type = application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_->InjectFault(Endpoint::kJWKS, c.fault);
    auto key_set = NewKeySet();
    ASSERT_FALSE(key_set);
    EXPECT_THAT(key_set.error().message(), StartsWith(c.error));
  }
  // A JSON body is accepted whatever its media type.
  provider_->ClearFaults();
  provider_->InjectFault(Endpoint::kJWKS, {.body = R"({"keys":[]})", .content_type = "text/plain"});
  EXPECT_TRUE(NewKeySet());

  auto insecure =
      KeySetFromJWKS(base::Context::Background(), client_, "http://user:pw@127.0.0.1:1/jwks");
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().message(),
            "parse \"http://user:***@127.0.0.1:1/jwks\": should start with \"https://\"");
}

TEST_F(RemoteKeySetTest, CallerStopsWaitingWhileTheFetchGoesOn) {
  auto key_set = NewKeySet();
  ASSERT_TRUE(key_set);
  KeySetValidator v = SignatureOnly(*key_set);
  provider_->RotateKey();
  const std::string rotated = Mint();
  provider_->InjectFault(
      Endpoint::kJWKS, {.delay = std::chrono::milliseconds(1500), .times = 1, .delay_only = true});
  clock_.Advance(std::chrono::minutes(5));

  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  auto refused = v.Validate(ctx, rotated);
  cancel();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::DeadlineExceeded())) << refused.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  // The fetch goes on; a later caller shares it and the cache is filled.
  EXPECT_TRUE(v.Validate(base::Context::Background(), rotated));
  EXPECT_TRUE(v.Validate(base::Context::Background(), rotated));
  EXPECT_EQ(provider_->Fetches(Endpoint::kJWKS), 2);
}

TEST_F(RemoteKeySetTest, DiscoveryAndTrailingSlash) {
  const auto ctx = base::Context::Background();
  auto found = KeySetFromOIDCDiscovery(ctx, client_, provider_->Issuer());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->issuer, provider_->Issuer());
  EXPECT_EQ(found->algorithms, std::vector<std::string>(AllAsymmetricAlgorithms().begin(),
                                                        AllAsymmetricAlgorithms().end()));

  StartProvider({.issuer_path = "/", .announced_algorithms = {"ES256", "HS256"}});
  ASSERT_TRUE(provider_->Issuer().ends_with(base::Sprintf(":%d/", provider_->Port())));
  found = KeySetFromOIDCDiscovery(ctx, client_, provider_->Issuer());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->algorithms, (std::vector<std::string>{"ES256", "HS256"}));
  EXPECT_EQ(provider_->Fetches(Endpoint::kDiscovery), 1);

  // Without the slash the discovery path is the same, but the issuer no longer matches.
  std::string base = provider_->Issuer();
  base.pop_back();
  auto mismatch = KeySetFromOIDCDiscovery(ctx, client_, base);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "discovery base does not match issuer returned by OIDC discovery: discovery base=\"" +
                base + "\", issuer=\"" + base + "/\"");
  EXPECT_EQ(provider_->Fetches(Endpoint::kDiscovery), 2);

  provider_->InjectFault(Endpoint::kDiscovery, {.status = 404, .body = "gone"});
  auto missing = KeySetFromOIDCDiscovery(ctx, client_, provider_->Issuer());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "HTTP 404 Not Found: gone");

  provider_->InjectFault(Endpoint::kDiscovery, {.body = R"({"issuer":5})"});
  auto wrong = KeySetFromOIDCDiscovery(ctx, client_, provider_->Issuer());
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), StartsWith("failed JSON parsing response body: got "
                                                  "Content-Type = application/json"));
  EXPECT_THAT(wrong.error().message(), HasSubstr(", body: \"{\\\"issuer\\\":5}\""));
}

// Tokens of an independent implementation, served through the key-set endpoint, are
// accepted; every tampered variant is refused.
TEST_F(RemoteKeySetTest, PeerTokensAndTamperedVariants) {
  std::string algs;
  for (const std::string& name : AllAsymmetricAlgorithms()) algs += " " + name;
  const json peer = testing::RunJosePeer("sign" + algs);
  ASSERT_TRUE(peer.is_object());
  provider_->InjectFault(Endpoint::kJWKS, {.body = peer["keys"].dump()});
  auto key_set = NewKeySet();
  ASSERT_TRUE(key_set) << key_set.error().message();
  KeySetValidator v = SignatureOnly(*key_set);
  const auto ctx = base::Context::Background();

  auto b64 = [](std::string_view s) { return base::Base64Encode(s, base::kRawUrlBase64); };
  for (const json& t : peer["tokens"]) {
    const std::string token = t["token"];
    SCOPED_TRACE(t["alg"].get<std::string>() + " by " + t["by"].get<std::string>());
    EXPECT_TRUE(v.Validate(ctx, token)) << v.Validate(ctx, token).error().message();

    const size_t d1 = token.find('.'), d2 = token.rfind('.');
    const std::string header = token.substr(0, d1), payload = token.substr(d1 + 1, d2 - d1 - 1),
                      sig = token.substr(d2 + 1);
    json h = json::parse(*base::Base64Decode(header, base::kRawUrlBase64));
    json swapped = h, other_kid = h, extended = h;
    const std::string alg = h["alg"];
    swapped["alg"] = alg == "RS256" ? "PS256" : alg == "ES256" ? "ES384" : "RS256";
    other_kid["kid"] = h["kid"] == "peer-ES256" ? "peer-RS256" : "peer-ES256";
    extended["x"] = 1;
    std::string flipped = sig;
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    for (const std::string& bad :
         {header + "." + b64(R"({"iss":"peer","sub":"root","n":1})") + "." + sig,
          b64(extended.dump()) + "." + payload + "." + sig, header + "." + payload + "." + flipped,
          b64(swapped.dump()) + "." + payload + "." + sig,
          b64(other_kid.dump()) + "." + payload + "." + sig}) {
      EXPECT_FALSE(v.Validate(ctx, bad)) << bad;
    }
  }
}

}  // namespace
}  // namespace morwick::auth
