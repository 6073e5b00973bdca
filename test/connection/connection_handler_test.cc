// The connection handler against the API-server and ORB emulators: the handler
// impersonates the connection service account, as Morwick does.
#include "connection/connection_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/format.h"
#include "connection/connection_errors.h"
#include "connection/connection_object.h"
#include "fakes/kube/api_server.h"
#include "fakes/orb/orb_emulator.h"
#include "kube/resource.h"
#include "testing/background.h"
#include "testing/metric_value.h"

namespace morwick::connection {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fixture's Get helper asks for this scope on each call. The handler keeps details per scope,
// so a Get with another string, such as "other" in the expiry test, signs in again.
constexpr char kScope[] = "certificate:manage;security:manage";

// Polls every 20 ms for up to 60 seconds of real time. It uses the steady clock, so moving the
// fixture's fake clock does not shorten or stretch the wait. The condition may run many times and
// has to tolerate that.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the deadline, so a condition that became true during the final sleep still
  // counts.
  return condition();
}

// Builds a Secret as Kubernetes stores it: the keys under "data" stay plain while the values are
// base64. The namespace is left out because it is passed to the store separately.
json SecretObject(const std::string& name, const std::map<std::string, std::string>& data) {
  json encoded = json::object();
  for (const auto& [key, value] : data) encoded[key] = base::Base64Encode(value);
  return {{"metadata", {{"name", name}}}, {"data", encoded}};
}

// A chain reading `fields` of the Secret orb-login, then signing in when `oauth`.
json Chain(std::vector<std::string> fields, bool oauth = true) {
  // The result is an array of steps, run in order. With `oauth` false the values read from the
  // Secret are the chain's final output, which is how the "two-values" case ends up with two of
  // them.
  json steps = json::array({{{"secret", {{"name", "orb-login"}, {"fields", fields}}}}});
  if (oauth) steps.push_back({{"orbOAuth", {{"authInputType", "UsernamePassword"}}}});
  return steps;
}

// Runs a real handler against in-process emulators. Tests change objects straight in the API
// server's store, while the handler sees them through a cache filled in the background, so a
// change made during a test has to be awaited before its effect is checked.
class ConnectionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the directories apart when several tests run at the
    // same time.
    dir_ = fs::temp_directory_path() /
           base::Sprintf("connection_handler_test_%d_%s", ::getpid(),
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    fakes::orb::Options orb_options;
    orb_options.state_dir = (dir_ / "state").string();
    orb_options.accounts = {{"alice", "pw-alice", false}, {"bob", "pw-bob", false}};
    auto orb = fakes::orb::Emulator::Start(orb_options);
    ASSERT_TRUE(orb) << orb.error().message();
    orb_ = std::move(*orb);
    auto kube = fakes::kube::ApiServer::Start({});
    ASSERT_TRUE(kube) << kube.error().message();
    kube_ = std::move(*kube);

    // The namespace labels are what the allowReferencesFrom selectors are matched against: team-a
    // has env=prod and team-b has env=dev. Changing them changes the outcome of the namespace
    // test.
    fakes::kube::Store& store = kube_->store();
    store.Create(kube::NamespaceResource(), "",
                 {{"metadata", {{"name", "team-a"}, {"labels", {{"env", "prod"}}}}}});
    store.Create(kube::NamespaceResource(), "",
                 {{"metadata", {{"name", "team-b"}, {"labels", {{"env", "dev"}}}}}});
    store.Create(kube::SecretResource(), "team-a",
                 SecretObject("orb-login", {{"username", "alice"}, {"password", "pw-alice"}}));
    CreateConnection("orb", Chain({"username", "password"}));

    // The options need the URL, CA and token of the running emulators, so the handler comes after
    // both have started.
    ConnectionHandlerOptions options;
    options.user_agent = "morwick/test";
    options.field_owner = "morwick.io";
    options.operator_id = "Morwick";
    options.default_client_id = "morwick";
    options.config.host = kube_->url();
    options.config.ca_data = kube_->ca_pem();
    options.config.bearer_token = kube_->token();
    // Requests authenticate with the bearer token above but are authorized as this user, which is
    // the name that appears in the "forbidden" error of the access test.
    options.config.impersonate.user_name = "system:serviceaccount:team-a:talvex-connection";
    options.clients.root_pem = orb_->RootPEM();
    options.clock = &clock_;
    auto handler = NewConnectionHandler(options);
    ASSERT_TRUE(handler) << handler.error().message();
    handler_ = *handler;
    // Starts the object cache in the background. Without it running, the handler would not learn
    // of connections created or changed later in a test.
    cache_.emplace(handler_->CacheRunnable());
  }

  void TearDown() override {
    // The runnable came from the handler, so the background run ends before the handler is
    // released.
    cache_.reset();
    handler_.reset();
    fs::remove_all(dir_);
  }

  void CreateConnection(const std::string& name, const json& access_token,
                        const json& extra_spec = json::object()) {
    // Extra fields are merged at the top level of the spec, so allowReferencesFrom lands beside
    // "orb". An "orb" key in `extra_spec` would replace the whole block built here.
    json spec = {{"orb", {{"url", orb_->BaseURL()}, {"accessToken", access_token}}}};
    spec.update(extra_spec);
    auto reply = kube_->store().Create(TalvexConnectionResource(), "team-a",
                                       {{"metadata", {{"name", name}}}, {"spec", spec}});
    ASSERT_EQ(reply.code, 201) << reply.body.dump();
  }

  void UpdateSpec(const std::string& name, const json& spec) {
    // Starting from the stored object keeps its metadata and status, so the spec is the one part
    // that changes.
    json object = Object(name);
    object["spec"] = spec;
    // The handler may write the status between this read and the update. With the version removed,
    // such a write does not turn the update into a conflict.
    object["metadata"].erase("resourceVersion");
    auto reply = kube_->store().Update(TalvexConnectionResource(), "team-a", name, object, "");
    ASSERT_EQ(reply.code, 200) << reply.body.dump();
  }

  // Reads the store directly, so it returns the current object even while the handler's cache is
  // behind.
  json Object(const std::string& name) {
    return kube_->store().Get(TalvexConnectionResource(), "team-a", name).body;
  }

  // The handler's condition in the object's status (null when absent).
  json Ready(const std::string& name) {
    const json object = Object(name);
    for (const json& c : object["status"].value("conditions", json::array())) {
      if (c["type"] == "MorwickReady") return c;
    }
    return json();
  }

  base::Result<ConnectionResult> Get(const std::string& name,
                                     const std::string& requestor = "team-a") {
    return handler_->Get(base::Context::Background(), requestor, Scope{kScope}, "team-a", name);
  }

  // Waits until the cache has seen the object's current generation.
  void AwaitCache(const std::string& name) {
    // Taken from the store once, before polling: this is the generation the handler has to catch
    // up with.
    const int64_t generation = Object(name)["metadata"]["generation"].get<int64_t>();
    ASSERT_TRUE(Eventually([&] {
      // Each poll is a real Get, so it drives the handler to record its condition and may itself
      // fetch a new token. Until the cache catches up, the condition carries the older generation,
      // for example 1 while the store already has 2.
      auto result = Get(name);
      return result &&
             Object(name)["status"]["conditions"][0].value("observedGeneration", 0) == generation;
    }));
  }

  fs::path dir_;
  // Handed to the handler but not to the emulators. It starts at the real time so that the expiry
  // of tokens issued by the platform makes sense to the handler, and it stands still until a test
  // moves it.
  base::FakeClock clock_{base::SystemClock().Now()};
  std::unique_ptr<fakes::orb::Emulator> orb_;
  std::unique_ptr<fakes::kube::ApiServer> kube_;
  std::shared_ptr<ConnectionHandler> handler_;
  // Declared last, so it is destroyed first, before the handler and the emulators it talks to.
  std::optional<testing::Background> cache_;
};

TEST_F(ConnectionHandlerTest, ResolvesAnObjectAndRecordsTheReadyCondition) {
  auto result = Get("orb");
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(result->details.details.orb);
  EXPECT_FALSE(result->details.details.orb->access_token.empty());
  // The identity comes from the sign-in, so "local:alice" shows that the Secret's user name went
  // through the whole chain.
  EXPECT_EQ((*result->details.metadata)["identity"], "local:alice");
  // The client works: the platform answers a lookup of a missing object with 400.
  auto lookup = result->client->DNToGUID(base::Context::Background(), "Missing");
  ASSERT_FALSE(lookup);
  EXPECT_NE(lookup.error().message().find("400"), std::string::npos) << lookup.error().message();

  const json ready = Ready("orb");
  EXPECT_EQ(ready["status"], "True");
  EXPECT_EQ(ready["reason"], "TokenGenerated");
  EXPECT_EQ(ready["message"], "Generated a new token");
  EXPECT_EQ(ready["observedGeneration"], 1);
  EXPECT_TRUE(ready.contains("tokenValidUntil"));
  EXPECT_EQ(Object("orb")["metadata"]["managedFields"][0]["manager"], "morwick.io");
  // The impersonated service account read the Secret: the emulator checked its rules.
  EXPECT_EQ(kube_->Calls("GET", "/api/v1/namespaces/team-a/secrets/orb-login"), 1);

  // The metric follows the cache, which sees the new condition a little after Get has written it,
  // hence the polling.
  EXPECT_TRUE(Eventually([] {
    return testing::MetricValue("talvexconnection_status", {{"namespace", "team-a"},
                                                            {"name", "orb"},
                                                            {"cond_type", "MorwickReady"},
                                                            {"cond_status", "True"}}) == 1;
  }));
}

// The number of token exchanges shows whether a Get reused stored details. It goes 1 for the first
// call, 1 when repeated, 2 for another scope, 2 after the Secret rotation, 3 after expiry and 4
// after the spec change.
TEST_F(ConnectionHandlerTest, KeepsDetailsUntilTheyExpireOrTheObjectChanges) {
  ASSERT_TRUE(Get("orb"));
  const json first = Ready("orb");
  ASSERT_EQ(orb_->TokenExchanges(), 1);
  // The next write reads the condition from the cache: wait until the cache has it.
  ASSERT_TRUE(Eventually([] {
    return testing::MetricValue("talvexconnection_status", {{"namespace", "team-a"},
                                                            {"name", "orb"},
                                                            {"cond_type", "MorwickReady"},
                                                            {"cond_status", "True"}}) == 1;
  }));
  ASSERT_TRUE(Get("orb"));
  EXPECT_EQ(orb_->TokenExchanges(), 1);  // reused
  // A different scope is a different entry.
  ASSERT_TRUE(
      handler_->Get(base::Context::Background(), "team-a", Scope{"other"}, "team-a", "orb"));
  EXPECT_EQ(orb_->TokenExchanges(), 2);

  // The Secret is rotated: the stored token is still used until it expires.
  json rotated = SecretObject("orb-login", {{"username", "bob"}, {"password", "pw-bob"}});
  rotated["metadata"]["name"] = "orb-login";
  ASSERT_EQ(kube_->store().Update(kube::SecretResource(), "team-a", "orb-login", rotated, "").code,
            200);
  ASSERT_TRUE(Get("orb"));
  EXPECT_EQ(orb_->TokenExchanges(), 2);
  clock_.Advance(std::chrono::hours(2));  // past the platform token's expiry
  // The expired entry makes the handler run the chain again, and this time it reads the rotated
  // Secret, so the identity changes from alice to bob.
  auto renewed = Get("orb");
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(orb_->TokenExchanges(), 3);
  EXPECT_EQ((*renewed->details.metadata)["identity"], "local:bob");
  // Left two hours ahead, the handler would see the new token as expired too, and the repeated
  // Gets in AwaitCache would each sign in and spoil the count of 4 below.
  clock_.Set(base::SystemClock().Now());  // the new token is valid again
  const json second = Ready("orb");
  EXPECT_EQ(second["lastTransitionTime"], first["lastTransitionTime"]);  // still True
  EXPECT_NE(second["lastUpdateTime"], first["lastUpdateTime"]);

  // A new generation forces a fetch once the cache has seen it.
  json spec = Object("orb")["spec"];
  // An empty selector matches all namespaces, so team-a keeps its access. The token chain is
  // untouched, which leaves the new generation as the sole reason for another fetch.
  spec["allowReferencesFrom"] = json::object();
  UpdateSpec("orb", spec);
  AwaitCache("orb");
  EXPECT_EQ(Ready("orb")["observedGeneration"], 2);
  // Polls that still saw generation 1 reused the third token. The first to see generation 2 signed
  // in once, and later ones reused that result.
  EXPECT_EQ(orb_->TokenExchanges(), 4);
}

// Without allowReferencesFrom just the object's own namespace is accepted. With it, the labels of
// the requesting namespace decide, and each unmet requirement is listed in the error.
TEST_F(ConnectionHandlerTest, ChecksTheRequestorNamespace) {
  const std::string prefix =
      "cross-namespace reference from namespace \"team-b\" to TalvexConnection \"%s\" in "
      "namespace \"team-a\" is not allowed: ";
  struct Case {
    std::string name;
    json allow;  // null: no allowReferencesFrom
    std::string requestor;
    std::string refusal;  // empty: allowed
  };
  // In "two-unmet", team-b has env=dev and no "tier" label, so both requirements fail and are
  // reported together, separated by a semicolon.
  const std::vector<Case> cases = {
      {"same-namespace", json(), "team-a", ""},
      {"other-namespace", json(), "team-b",
       "TalvexConnection can only be used by resources in the same namespace"},
      {"empty-selector", json::object(), "team-b", ""},
      {"matching-selector", {{"matchLabels", {{"env", "dev"}}}}, "team-b", ""},
      {"two-unmet",
       {{"matchLabels", {{"env", "prod"}}},
        {"matchExpressions", {{{"key", "tier"}, {"operator", "Exists"}}}}},
       "team-b",
       "[not satisfied: env=prod; not satisfied: tier]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateConnection(c.name, Chain({"username", "password"}),
                     c.allow.is_null() ? json::object() : json{{"allowReferencesFrom", c.allow}});
    // Declared outside the lambda so that the last outcome outlives the polling and can be checked
    // below.
    base::Result<ConnectionResult> result;
    ASSERT_TRUE(Eventually([&] {
      result = Get(c.name, c.requestor);
      // A freshly created object is "not found" until the cache has it. Any other error, such as
      // the expected refusal, ends the wait.
      return result || !result.error().message().ends_with("not found");
    }));
    if (c.refusal.empty()) {
      EXPECT_TRUE(result) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), base::Sprintf(prefix, c.name) + c.refusal);
    EXPECT_TRUE(result.error().Is<CrossNamespaceNotAllowedError>());
  }
  // The object's own namespace must satisfy a selector too.
  CreateConnection("own-unmet", Chain({"username", "password"}),
                   {{"allowReferencesFrom", {{"matchLabels", {{"env", "dev"}}}}}});
  base::Result<ConnectionResult> own;
  ASSERT_TRUE(Eventually([&] {
    own = Get("own-unmet");
    return own || !own.error().message().ends_with("not found");
  }));
  // team-a is labelled env=prod, so a selector for env=dev shuts out even the connection's own
  // namespace, which would be accepted if the field were absent.
  ASSERT_FALSE(own);
  EXPECT_NE(own.error().message().find("not satisfied: env=dev"), std::string::npos);
}

TEST_F(ConnectionHandlerTest, RecordsPermanentAndPendingFailures) {
  struct Case {
    std::string name;
    json spec;
    std::string text;    // part of the error
    std::string reason;  // of the condition
    bool permanent;
  };
  // Without the sign-in step, the user name and password both reach the end of the chain, where a
  // single token is expected.
  const json wrong_count = Chain({"username", "password"}, false);
  const std::vector<Case> cases = {
      {"two-values",
       {{"orb", {{"url", orb_->BaseURL()}, {"accessToken", wrong_count}}}},
       "connection has failed permanently: expected 1 secret input values, got 2 input "
       "values instead",
       "Failed",
       true},
      {"two-services",
       {{"orb", {{"url", orb_->BaseURL()}, {"accessToken", Chain({"username", "password"})}}},
        {"morwick", {{"url", orb_->BaseURL()}, {"accessToken", json::array()}}}},
       "connection has failed permanently: spec: Invalid value: \"object\": must have exactly "
       "ONE of the following fields set: orb or neb",
       "Failed",
       true},
      {"missing-field",
       {{"orb", {{"url", orb_->BaseURL()}, {"accessToken", Chain({"user", "password"})}}}},
       "connection is not ready yet (building connection failed): chain element 0 (Secret) "
       "error: field \"user\" not found in provided secret",
       "Pending",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case supplies a complete spec, including one with two services, so the object is
    // created directly instead of through CreateConnection.
    auto reply = kube_->store().Create(TalvexConnectionResource(), "team-a",
                                       {{"metadata", {{"name", c.name}}}, {"spec", c.spec}});
    ASSERT_EQ(reply.code, 201);
    base::Result<ConnectionResult> result;
    ASSERT_TRUE(Eventually([&] {
      result = Get(c.name);
      // All cases are meant to fail, so a success does not end the polling.
      return !result && !result.error().message().ends_with("not found");
    }));
    EXPECT_EQ(result.error().message(), c.text);
    EXPECT_EQ(result.error().Is<PermanentError>(), c.permanent);
    EXPECT_EQ(result.error().Is<PendingError>(), !c.permanent);
    const json ready = Ready(c.name);
    EXPECT_EQ(ready["status"], "False");
    EXPECT_EQ(ready["reason"], c.reason);
    // The condition repeats the returned error word for word, prefix included.
    EXPECT_EQ(ready["message"], c.text);
  }
  // All three cases fail before any sign-in: "missing-field", for instance, stops at element 0
  // because the Secret has "username" and not "user".
  EXPECT_EQ(orb_->TokenExchanges(), 0);
}

TEST_F(ConnectionHandlerTest, ServiceAccountTokensAndForbiddenReads) {
  kube_->store().Create(kube::ServiceAccountResource(), "team-a",
                        {{"metadata", {{"name", "orb-client"}}}});
  CreateConnection(
      "sa-token",
      json::array({{{"serviceAccountToken",
                     {{"name", "orb-client"}, {"audiences", {"orb"}}, {"expirationSeconds", 900}}}},
                   {{"orbOAuth", {{"authInputType", "JWT"}}}}}));
  base::Result<ConnectionResult> result;
  ASSERT_TRUE(Eventually([&] {
    result = Get("sa-token");
    return !result.has_value() && !result.error().message().ends_with("not found");
  }));
  // The emulated platform knows no such JWT: the token reached the sign-in.
  EXPECT_NE(result.error().message().find("Username, password or token is not valid"),
            std::string::npos)
      << result.error().message();
  // Exactly one token request: polls that ended in "not found" never got as far as the chain, and
  // the first one that did ended the wait.
  EXPECT_EQ(kube_->Calls("POST", "/api/v1/namespaces/team-a/serviceaccounts/orb-client/token"), 1);

  // Without the right to read Secrets the impersonated account is refused.
  auto rules = fakes::kube::DefaultAccessRules();
  // Removes the rules whose first resource is "secrets" and keeps the rest, so what fails is the
  // Secret read and not access to the connection object.
  std::erase_if(rules, [](const auto& r) { return r.resources[0] == "secrets"; });
  kube_->SetAccessRules(rules);
  // This is the first Get of "orb" in this test, so no stored token exists that could hide the
  // refusal.
  auto refused = Get("orb");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(
                "secrets \"orb-login\" is forbidden: User "
                "\"system:serviceaccount:team-a:talvex-connection\" cannot get resource "
                "\"secrets\""),
            std::string::npos)
      << refused.error().message();
}

TEST_F(ConnectionHandlerTest, AMissingObjectIsReportedAsIs) {
  auto result = Get("absent");
  ASSERT_FALSE(result);
  // The API server's wording comes back without the "not ready yet" or "failed permanently"
  // prefix. The polling loops above rely on messages ending in "not found" to recognize an object
  // that the cache has not seen.
  EXPECT_EQ(result.error().message(), "talvexconnections.morwick.io \"absent\" not found");
}

}  // namespace
}  // namespace morwick::connection
