/*
 * Checks the Azure and Google authenticators against a local OIDC provider that serves the key set
 * and mints the tokens. Each authenticator has to be started and must fetch its keys before
 * Validate accepts anything, so most tests go through StartedAzure or StartedGoogle first. After
 * that a token passes the signature check, then claim parsing, then the configured subscription,
 * project and region rules. Development mode drops the last step only.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/azure.h"
#include "auth/google.h"
#include "auth/harness.h"
#include "fakes/iid/cloud_claims.h"
#include "fakes/oidc/oidc_provider.h"

namespace morwick::auth {
namespace {

using fakes::iid::AzureClaims;
using fakes::iid::GoogleClaims;
using fakes::oidc::Provider;
using ::testing::HasSubstr;
using testing::RecordingManager;
using testing::Running;

// Gives each test its own provider and manager, so fetch counts, injected faults and registered
// checks do not carry over between tests.
class CloudIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Provider::Start({});
    ASSERT_TRUE(p) << p.error().message();
    provider_ = std::move(*p);
  }

  // Usable only after SetUp, because both the URL and the client come from the running provider.
  CloudKeySetOptions KeySet() const { return {provider_->JWKSURL(), provider_->NewClient()}; }

  // Starts `authenticator` and waits until it is ready or Start has failed.
  base::Status StartAndWait(const std::shared_ptr<JWTAuthenticator>& authenticator) {
    // Kept in running_ so that the authenticator goes on running after this function returns.
    running_.push_back(std::make_unique<Running>(authenticator));
    while (!authenticator->Ready()) {
      // Finishing without having become ready means Start gave up, and Stop then hands back the
      // status it ended with.
      if (running_.back()->done()) return running_.back()->Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return base::Ok();
  }

  // Returns an authenticator that already holds its keys, so a refusal in a test comes from the
  // token or the rules and not from "not ready".
  std::shared_ptr<Azure> StartedAzure(const config::AzureCloudProvider& section, bool devmode) {
    auto azure = NewAzure(manager_, section, devmode, KeySet());
    EXPECT_TRUE(azure);
    EXPECT_TRUE(StartAndWait(*azure));
    return *azure;
  }
  std::shared_ptr<Google> StartedGoogle(const config::GoogleCloudProvider& section, bool devmode) {
    auto google = NewGoogle(manager_, section, devmode, KeySet());
    EXPECT_TRUE(google);
    EXPECT_TRUE(StartAndWait(*google));
    return *google;
  }

  // Uses the provider's default lifetime; the expiry test calls the provider directly to set its
  // own.
  std::string Mint(const nlohmann::json& claims) { return provider_->Mint(claims).value(); }

  std::unique_ptr<Provider> provider_;
  RecordingManager manager_;
  // Members are destroyed in reverse order, so this list goes before the manager and provider that
  // its authenticators were set up with.
  std::vector<std::unique_ptr<Running>> running_;
  const base::Context ctx_ = base::Context::Background();
};

config::AzureCloudProvider AzureSection(std::vector<std::string> subscriptions,
                                        config::PolicyNames policies = std::nullopt) {
  config::AzureCloudProvider section;
  section.subscription_ids = std::move(subscriptions);
  section.allowed_policies = std::move(policies);
  return section;
}

config::GoogleCloudProvider GoogleSection(std::vector<std::string> projects,
                                          std::vector<std::string> regions = {}) {
  config::GoogleCloudProvider section;
  section.project_identifiers = std::move(projects);
  section.regions = std::move(regions);
  return section;
}

// NewAzure only registers the authenticator with the manager, as a runnable and as the check
// "authentication/azure"; it does not start it. The same token is refused before the start and
// accepted after it, so readiness is the only difference.
TEST_F(CloudIdentityTest, AzureIsNotReadyUntilItsKeySetIsFetched) {
  auto azure = NewAzure(manager_, AzureSection({"S1"}), false, KeySet());
  ASSERT_TRUE(azure);
  EXPECT_EQ((*azure)->Method(), "IID");
  ASSERT_EQ(manager_.runnables.size(), 1u);
  const std::string token = Mint(AzureClaims("S1", "oid-1"));
  EXPECT_EQ((*azure)->Validate(ctx_, token).error().message(), "not ready");
  EXPECT_EQ(manager_.Check("authentication/azure").error().message(), "not ready");
  ASSERT_TRUE(StartAndWait(*azure));
  EXPECT_TRUE(manager_.Check("authentication/azure"));
  auto accepted = (*azure)->Validate(ctx_, token);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->token->Identity(), "azure://subscriptions/S1/objectId/oid-1");
  // One fetch covers the start and the validation that follows, so Validate must work from the
  // stored keys and not ask the provider again.
  EXPECT_EQ(provider_->Fetches(fakes::oidc::Endpoint::kJWKS), 1);
}

// Start has to return the failure and leave the authenticator not ready, instead of running on
// without keys.
TEST_F(CloudIdentityTest, KeySetFailuresEndStart) {
  fakes::oidc::Fault down;
  down.status = 500;
  down.body = "down";
  provider_->InjectFault(fakes::oidc::Endpoint::kJWKS, down);
  // Creation succeeds even though the endpoint is down, since the keys are first requested by
  // Start.
  auto google = NewGoogle(manager_, GoogleSection({"my-project-123"}), false, KeySet());
  ASSERT_TRUE(google);
  auto started = StartAndWait(*google);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("jwks: get keys failed"));
  EXPECT_EQ(manager_.Check("authentication/google").error().message(), "not ready");

  // Key sets are fetched over https only.
  auto plain = NewAzure(manager_, AzureSection({"S1"}), false,
                        {"http://127.0.0.1:1/keys", provider_->NewClient()});
  // The plain http address is likewise accepted on creation and refused only when Start uses it.
  ASSERT_TRUE(plain);
  auto refused = StartAndWait(*plain);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("should start with \"https://\""));
}

TEST_F(CloudIdentityTest, AzureClaimsAndSubscriptions) {
  auto azure = StartedAzure(AzureSection({"S1"}, std::vector<std::string>{"web"}), false);
  auto devmode = StartedAzure(AzureSection({"S1"}), true);
  const std::string prefix = "failed parsing Azure InstanceIdentityDocument as JWT: ";
  // Differs from an accepted resource id only in form: the capital G in resourceGroups is enough
  // for the subscription not to be extracted, so the match is case-sensitive.
  nlohmann::json capital = AzureClaims("S1", "oid-1");
  capital["xms_mirid"] = "/subscriptions/S1/resourceGroups/rg/providers/x";
  // The subscription is present here, but the path ends right after it, and an id without further
  // segments is refused.
  nlohmann::json short_id = AzureClaims("S1", "oid-1");
  short_id["xms_mirid"] = "/subscriptions/S1";
  // The wrong type already fails while the payload is decoded, so this error comes without the
  // prefix that the claim checks add.
  nlohmann::json numeric_oid = AzureClaims("S1", "");
  numeric_oid["oid"] = 5;
  struct Case {
    std::string name;
    nlohmann::json claims;
    std::string error;
  };
  // Only the start of each message is compared, because the decoding error continues with text
  // from the JSON parser.
  for (const Case& c : std::vector<Case>{
           {"no xms_mirid", AzureClaims("", "oid-1"), prefix + "[xms_mirid] claim not present"},
           {"resourceGroups", capital,
            prefix + "unable to extract subscription id from [xms_mirid] claim"},
           {"too short", short_id,
            prefix + "unable to extract subscription id from [xms_mirid] claim"},
           {"no oid", AzureClaims("S1", ""), prefix + "object id [oid] claim not present"},
           {"oid a number", numeric_oid, "failed to parse jwt payload: "},
           {"other subscription", AzureClaims("S2", "oid-1"),
            "not allowed to issue certificate for Azure identity token with subscription id S2"},
       }) {
    auto refused = azure->Validate(ctx_, Mint(c.claims));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_THAT(refused.error().message(), ::testing::StartsWith(c.error)) << c.name;
  }
  auto accepted = azure->Validate(ctx_, Mint(AzureClaims("S1", "oid-1")));
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->authorizer->Allowed({"web"}));
  EXPECT_FALSE(accepted->authorizer->Allowed({"db"}));

  // Development mode skips the subscription rule but not the signature.
  EXPECT_TRUE(devmode->Validate(ctx_, Mint(AzureClaims("S2", "oid-1"))));
  std::string forged = Mint(AzureClaims("S2", "oid-1"));
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(devmode->Validate(ctx_, forged));
  // A lifetime of -3600 seconds yields a correctly signed token that expired an hour ago. Its
  // subscription would be allowed, so expiry is the only reason left for the refusal, and
  // development mode does not lift it.
  auto expired = devmode->Validate(
      ctx_, provider_->Mint(AzureClaims("S1", "oid-1"), std::chrono::seconds(-3600)).value());
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired.error().message(), HasSubstr("(exp)"));
}

TEST_F(CloudIdentityTest, GoogleProjectIdentifiersAreSorted) {
  // Built directly, without a manager or a start, because sorting the identifiers happens on
  // construction. "Bad_Id" is neither an id nor a number and ends up in neither list.
  Google google(GoogleSection({"my-project-123", "42", "Bad_Id"}), false, KeySet());
  EXPECT_EQ(google.allowed_project_ids(), std::vector<std::string>{"my-project-123"});
  EXPECT_EQ(google.allowed_project_numbers(), std::vector<std::string>{"42"});
  // These sit on the limits. Ids run from 6 to 30 characters, start with a letter and do not end
  // in a hyphen: "abcdef" passes, "abcde" does not. Numbers may have 19 digits but not 20. No
  // entry counts as both.
  for (auto [text, id, number] :
       std::vector<std::tuple<std::string, bool, bool>>{{"abcdef", true, false},
                                                        {"abcde", false, false},
                                                        {"a-b-c-d", true, false},
                                                        {"my-project-", false, false},
                                                        {"1project", false, false},
                                                        {std::string(30, 'a'), true, false},
                                                        {std::string(31, 'a'), false, false},
                                                        {"1234567890123456789", false, true},
                                                        {"12345678901234567890", false, false},
                                                        {"", false, false}}) {
    EXPECT_EQ(IsGoogleProjectID(text), id) << text;
    EXPECT_EQ(IsGoogleProjectNumber(text), number) << text;
  }
}

TEST_F(CloudIdentityTest, GoogleClaimsProjectsAndZones) {
  auto google = StartedGoogle(GoogleSection({"my-project-123", "42"}, {"us-central1"}), false);
  auto devmode = StartedGoogle(GoogleSection({"my-project-123"}, {"us-central1"}), true);
  nlohmann::json string_number = GoogleClaims("my-project-123", 1, "us-central1-a", "i-1");
  // The project number has to be a JSON number; the same digit as a string fails in decoding,
  // before any project rule is applied.
  string_number["google"]["compute_engine"]["project_number"] = "1";
  struct Case {
    std::string name;
    nlohmann::json claims;
    std::string error;  // empty: accepted
  };
  // Matching either the project id or the number is enough: other-project is not listed, but its
  // number 42 is. Regions are compared with the token's zone, so us-central1 covers both
  // us-central1-a and us-central1-b, while europe-west1-b is refused even for a listed project.
  for (const Case& c : std::vector<Case>{
           {"listed project id", GoogleClaims("my-project-123", 7, "us-central1-a", "i-1"), ""},
           {"listed project number", GoogleClaims("other-project", 42, "us-central1-b", "i-1"), ""},
           {"neither listed", GoogleClaims("other-project", 7, "us-central1-a", "i-1"),
            "not allowed to issue certificate for Google Cloud identity token with project id "
            "other-project and project number 7"},
           {"zone outside the regions", GoogleClaims("my-project-123", 7, "europe-west1-b", "i-1"),
            "not allowed to issue certificate for Google Cloud identity token with zone "
            "europe-west1-b"},
           {"no google claim", GoogleClaims("my-project-123", 7, "us-central1-a", ""),
            "failed parsing Google Cloud InstanceIdentityDocument as JWT: google claim not "
            "present"},
           {"project number a string", string_number, "failed to parse jwt payload: "},
       }) {
    auto result = google->Validate(ctx_, Mint(c.claims));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      // The expected text is built from the claims of the case, since the accepted cases differ in
      // project and zone.
      EXPECT_EQ(result->token->Identity(),
                "google://projects/" +
                    c.claims["google"]["compute_engine"]["project_id"].get<std::string>() +
                    "/zones/" + c.claims["google"]["compute_engine"]["zone"].get<std::string>() +
                    "/instances/i-1");
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_THAT(result.error().message(), ::testing::StartsWith(c.error)) << c.name;
    }
  }
  // Both the project and the zone are outside the configured lists, so this passes only because
  // development mode skips the two rules. Text that is not a token is still refused.
  EXPECT_TRUE(devmode->Validate(ctx_, Mint(GoogleClaims("other-project", 7, "asia-x", "i-1"))));
  EXPECT_FALSE(devmode->Validate(ctx_, "not.a.token"));
}

}  // namespace
}  // namespace morwick::auth
