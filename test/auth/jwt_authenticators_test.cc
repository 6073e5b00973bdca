/*
 * Runs the JWT authenticators end to end against a fake OIDC provider that serves real keys and
 * mints tokens. An authenticator is created and registered with the recording manager, which runs
 * nothing, so the tests start it themselves through the fixture. Until its Start has built the
 * validator, both Validate and the readiness check answer "not ready". After that the tests mint
 * tokens, validate them and look at the resulting authorizer, the readiness check and the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "auth/custom_claims.h"
#include "auth/harness.h"
#include "auth/jwt_custom_claims.h"
#include "auth/jwt_standard_claims.h"
#include "auth/new_https.h"
#include "base/clock.h"
#include "fakes/oidc/oidc_provider.h"
#include "log/global.h"
#include "pki/pem.h"
#include "runtime/http_client.h"
#include "testing/log_capture.h"

namespace morwick::auth {
namespace {

using fakes::oidc::Provider;
using ::testing::HasSubstr;
using json = nlohmann::json;

using testing::RecordingManager;
using testing::Running;

// Holds a provider, an HTTP client made by it and at most one running authenticator. A failed
// assertion in SetUp keeps the test body from running, so the bodies can use `provider_`
// unchecked.
class JWTAuthenticatorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Provider::Start({});
    ASSERT_TRUE(p) << p.error().message();
    provider_ = std::move(*p);
    client_ = provider_->NewClient();
    authorization_.configuration = "prod";
  }

  // Starts `authenticator` and waits until Start has built its validator or failed.
  base::Status StartAndWait(const std::shared_ptr<JWTAuthenticator>& authenticator) {
    running_ = std::make_unique<Running>(authenticator);
    while (!authenticator->Ready()) {
      // Start returning before the authenticator is ready means that it failed. Stop then joins
      // the thread and hands back the status from Start.
      if (running_->done()) return running_->Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return base::Ok();
  }

  std::unique_ptr<Provider> provider_;
  std::shared_ptr<runtime::HttpRoundTripper> client_;
  config::Authorization authorization_;
  RecordingManager manager_;
  // Declared last and therefore destroyed first: the authenticator's thread is joined while the
  // client and the provider still exist.
  std::unique_ptr<Running> running_;
};

TEST_F(JWTAuthenticatorsTest, CustomClaimsWithOIDC) {
  config::JWTCustomClaims jwt;
  jwt.oidc = config::JWTOIDCAuthenticator{provider_->Issuer(), "morwick"};
  auto authenticator = NewCustomClaims(manager_, jwt, authorization_, client_);
  ASSERT_TRUE(authenticator) << authenticator.error().message();
  ASSERT_EQ(manager_.runnables.size(), 1u);
  EXPECT_EQ((*authenticator)->Method(), "JWT");

  const std::string token = *provider_->Mint({{"sub", "svc-a"},
                                              {"aud", "morwick"},
                                              {std::string(kConfigurationClaim), "prod"},
                                              {std::string(kAllowedPoliciesClaim), "web, api"}});
  const auto ctx = base::Context::Background();
  // Registration alone doesn't make the authenticator usable, and even a valid token is refused
  // until Start has done its work.
  EXPECT_EQ((*authenticator)->Validate(ctx, token).error().message(), "not ready");
  EXPECT_EQ(manager_.Check("authentication/jwtCustomClaims").error().message(), "not ready");

  ASSERT_TRUE(StartAndWait(*authenticator));
  EXPECT_TRUE(manager_.Check("authentication/jwtCustomClaims"));
  auto accepted = (*authenticator)->Validate(ctx, token);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_TRUE(accepted->authorizer->Allowed({"api"}));
  EXPECT_FALSE(accepted->authorizer->Allowed({"db"}));
  EXPECT_EQ(accepted->token->Identity(),
            "jwt://issuer/{" + provider_->Issuer() + "}/subject/{svc-a}");

  // Each refused token lacks one thing: this one has the right configuration but the wrong
  // audience, and the next has the right audience but no configuration claim.
  const std::string other_audience =
      *provider_->Mint({{"aud", "else"}, {std::string(kConfigurationClaim), "prod"}});
  EXPECT_THAT((*authenticator)->Validate(ctx, other_audience).error().message(),
              HasSubstr("(aud)"));
  const std::string no_configuration = *provider_->Mint({{"aud", "morwick"}});
  EXPECT_THAT((*authenticator)->Validate(ctx, no_configuration).error().message(),
              HasSubstr("missing configuration claim value"));
  EXPECT_THAT((*authenticator)->Validate(ctx, "").error().message(), HasSubstr("malformed jwt"));
}

TEST_F(JWTAuthenticatorsTest, CustomClaimsWithStaticKeyAndPlainHTTPKeySets) {
  const std::string path = ::testing::TempDir() + "/jwt_static_key.pem";
  std::ofstream(path) << pki::EncodePem("PUBLIC KEY", provider_->CurrentKey()->Public().Der());
  // Signed with the provider's current key, which is the key in the PEM file and also in the
  // provider's key set, so one token serves both parts of the test. It names no audience, as
  // neither setup configures one.
  const std::string token = *provider_->Mint(
      {{std::string(kConfigurationClaim), "prod"}, {std::string(kAllowAllPoliciesClaim), true}});

  config::JWTCustomClaims with_static;
  with_static.static_ = config::JWTStaticAuthenticator{{path}};
  auto from_file = NewCustomClaims(manager_, with_static, authorization_, client_);
  ASSERT_TRUE(from_file);
  ASSERT_TRUE(StartAndWait(*from_file));
  auto accepted = (*from_file)->Validate(base::Context::Background(), token);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_TRUE(accepted->authorizer->Allowed({"anything"}));
  running_.reset();

  auto http = Provider::Start({.https = false});
  ASSERT_TRUE(http);
  config::JWTCustomClaims with_jwks;
  // Two key sets from separate providers, one over plain HTTP. Tokens from both must pass, so the
  // keys of all listed sets count and not just those of the first.
  with_jwks.jwks = config::JWTJWKSAuthenticator{{(*http)->JWKSURL(), provider_->JWKSURL()}};
  auto from_sets = NewCustomClaims(manager_, with_jwks, authorization_, client_);
  ASSERT_TRUE(from_sets);
  ASSERT_TRUE(StartAndWait(*from_sets));
  EXPECT_TRUE((*from_sets)->Validate(base::Context::Background(), token));
  EXPECT_TRUE((*from_sets)
                  ->Validate(base::Context::Background(),
                             *(*http)->Mint({{std::string(kConfigurationClaim), "prod"}})));
  // Stops the authenticator while the local `http` provider, whose key set it uses, is still
  // alive.
  running_.reset();

  auto none = NewCustomClaims(manager_, config::JWTCustomClaims{}, authorization_, client_);
  ASSERT_TRUE(none);
  // Creation succeeds without any key source; the mistake comes out only as the result of Start.
  auto failed = StartAndWait(*none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "jwtCustomClaims does not define Static, JWKS or OIDC");
  EXPECT_FALSE((*none)->Ready());
}

TEST_F(JWTAuthenticatorsTest, StandardClaimsUnionOfAcceptingClients) {
  config::JWTStandardClaims standard;
  // For svc-a with audience "morwick", the first three clients match. The third has no policies
  // and adds none, so the union is a, b and c. The fourth wants another audience, so its "d" must
  // not leak in. For svc-b only the pattern "^svc-" matches, which leaves a and b.
  standard.clients = {
      {"", provider_->JWKSURL(), {"^svc-"}, "morwick", std::vector<std::string>{"a", "b"}},
      {provider_->Issuer(), "", {"svc-a"}, "morwick", std::vector<std::string>{"c"}},
      {provider_->Issuer(), "", {"svc-a"}, "morwick", std::nullopt},
      {provider_->Issuer(), "", {"svc-a"}, "other", std::vector<std::string>{"d"}},
  };
  // For this client, which names its key set directly, the issuer is a pattern. It leaves the port
  // open, because the provider's port isn't fixed here.
  standard.clients[0].issuer = "^https://127\\.0\\.0\\.1:";
  auto authenticator = NewStandardClaims(manager_, standard, client_);
  ASSERT_TRUE(authenticator);
  ASSERT_TRUE(StartAndWait(*authenticator));
  EXPECT_TRUE(manager_.Check("authentication/jwtStandardClaims"));

  const auto ctx = base::Context::Background();
  auto accepted =
      (*authenticator)->Validate(ctx, *provider_->Mint({{"sub", "svc-a"}, {"aud", "morwick"}}));
  ASSERT_TRUE(accepted) << accepted.error().message();
  for (const char* p : {"a", "b", "c"}) EXPECT_TRUE(accepted->authorizer->Allowed({p})) << p;
  EXPECT_FALSE(accepted->authorizer->Allowed({"d"}));

  // Only the pattern client accepts svc-b; a token nobody accepts gets the last error.
  auto narrow =
      (*authenticator)->Validate(ctx, *provider_->Mint({{"sub", "svc-b"}, {"aud", "morwick"}}));
  ASSERT_TRUE(narrow);
  EXPECT_FALSE(narrow->authorizer->Allowed({"c"}));
  auto refused = (*authenticator)->Validate(ctx, *provider_->Mint({{"sub", "x"}, {"aud", "y"}}));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("(aud)"));
  running_.reset();

  config::JWTStandardClaims incomplete;
  // The complete client comes first, to show that one incomplete entry stops the whole
  // authenticator and that the error counts clients from 0.
  incomplete.clients = {standard.clients[0], config::JWTClient{}};
  auto broken = NewStandardClaims(manager_, incomplete, client_);
  ASSERT_TRUE(broken);
  auto failed = StartAndWait(*broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "jwtStandardClaims client 1 does not define JWKS or Issuer");
}

// A key set that is huge, slow or not JSON leaves the cached keys in service, and
// the failure shows in the log and, without failing it, in the readiness check.
TEST_F(JWTAuthenticatorsTest, FailedKeySetRefreshShowsInReadinessAndLog) {
  struct Case {
    std::string name;
    fakes::oidc::Fault fault;
    std::string error;
  };
  // The huge body is valid JSON padded with 2 MiB of spaces, so its size is the problem and not
  // its syntax. The slow answer takes 300 ms while the request below gives up after 100 ms, yet
  // the report must show the 503. The fetch therefore has to outlive the request that set it off.
  const std::vector<Case> cases = {
      {"huge",
       {.body = R"({"keys":[)" + std::string(2 << 20, ' ') + "]}"},
       "failed to decode keys"},
      {"slow", {.status = 503, .body = "busy", .delay = std::chrono::milliseconds(300)}, "503"},
      {"not JSON",
       {.body = "<html>sign in</html>", .content_type = "text/html"},
       "expected Content-Type = application/json, got \"text/html\""},
  };
  const std::string check = "authentication/jwtCustomClaims";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock{base::TimePoint(std::chrono::system_clock::now())};
    config::JWTCustomClaims jwt;
    jwt.jwks = config::JWTJWKSAuthenticator{{provider_->JWKSURL()}};
    // Built directly and not through NewCustomClaims, so that the fake clock can be passed in;
    // registration is then a separate step.
    auto authenticator = std::make_shared<JWTCustomClaims>(jwt, authorization_, client_, &clock);
    ASSERT_TRUE(RegisterJWTAuthenticator(manager_, authenticator, check));
    ASSERT_TRUE(StartAndWait(authenticator));
    ASSERT_TRUE(manager_.Check(check));

    const json claims = {{std::string(kConfigurationClaim), "prod"}};
    // Signed before the rotation, with a key the authenticator fetched at start. The token minted
    // after the rotation needs a key it doesn't have yet, so validating that one calls for a new
    // fetch.
    const std::string cached = *provider_->Mint(claims);
    provider_->RotateKey();
    const std::string rotated = *provider_->Mint(claims);
    provider_->InjectFault(fakes::oidc::Endpoint::kJWKS, c.fault);
    clock.Advance(std::chrono::minutes(6));

    auto [logger, capture] = morwick::testing::CapturingLogger();
    const base::Context ctx = log::NewContext(base::Context::Background(), logger);
    {
      auto [request, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(100));
      EXPECT_FALSE(authenticator->Validate(request, rotated));
    }
    base::Status ready = base::Ok();
    // The failure may be recorded after Validate has returned, so this polls for up to 500 times
    // 10 ms, about 5 seconds, and ends as soon as the check reports an error.
    for (int i = 0; i < 500 && ready; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ready = manager_.Check(check);
    }
    ASSERT_FALSE(ready);
    EXPECT_TRUE(ready.error().Is<runtime::Degraded>());
    EXPECT_THAT(ready.error().message(),
                HasSubstr("last fetch of JWK Set " + provider_->JWKSURL() + " failed: "));
    EXPECT_THAT(ready.error().message(), HasSubstr(c.error));
    // The report must stay short whatever the server sent, even with a body of 2 MiB.
    EXPECT_LE(ready.error().message().size(), 400u);
    auto logged = capture->Find("failed to fetch JWK Set");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].values["url"], provider_->JWKSURL());
    // Tokens signed with the old key still pass, so a failing key server doesn't lock out existing
    // clients.
    EXPECT_TRUE(authenticator->Validate(ctx, cached));

    // The next successful fetch clears the report.
    provider_->ClearFaults();
    clock.Advance(std::chrono::minutes(6));
    EXPECT_TRUE(authenticator->Validate(ctx, rotated));
    EXPECT_TRUE(manager_.Check(check));
    // The authenticator holds a pointer to this iteration's `clock`, so its thread has to end
    // before the clock goes out of scope.
    running_.reset();
  }
}

TEST(NewHTTPSTest, ChoosesTheConfiguredAuthenticator) {
  RecordingManager manager;
  config::Server server;
  server.authentication = config::Authentication{};
  auto none = NewHTTPS(manager, server);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no authenticator defined");

  server.authentication->jwt_standard_claims = config::JWTStandardClaims{};
  // An empty section is enough here, since the recording manager never calls Start, where a
  // missing key source would be reported.
  ASSERT_TRUE(NewHTTPS(manager, server));
  EXPECT_TRUE(manager.checks.contains("authentication/jwtStandardClaims"));
  // Now both sections are set, and the `jwt` one takes precedence; the cast below proves it by the
  // type of the result.
  server.authentication->jwt = config::JWTCustomClaims{};
  auto custom = NewHTTPS(manager, server);
  ASSERT_TRUE(custom);
  EXPECT_NE(std::dynamic_pointer_cast<JWTCustomClaims>(*custom), nullptr);
  EXPECT_TRUE(manager.checks.contains("authentication/jwtCustomClaims"));
}

}  // namespace
}  // namespace morwick::auth
