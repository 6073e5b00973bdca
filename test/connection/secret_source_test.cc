/*
 * Runs chains of secret source steps against two emulated servers, one that issues access tokens
 * and one that stores secrets, and checks the values or the exact error that comes out. A test
 * builds a list of steps with the small helpers, and Run turns the list into a source and asks it
 * for its secret with the shared parent_. The values that one step yields are the input of the
 * next, so the order of the list matters. The fixture starts both emulators before each test and
 * stops them afterwards. Error texts are compared in full, with the zero-based position and the
 * kind of the step that failed.
 */
#include "connection/secret_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "fakes/orb/orb_emulator.h"
#include "fakes/orb/secret_store_emulator.h"
#include "transport/http_response_error.h"

namespace morwick::connection {
namespace {

namespace fs = std::filesystem;
using config::SecretSourceStep;

// Each helper fills just one optional member of the step. The chain derives the kind it prints in
// errors from that member, here "File"; a step with no member set is reported as "Unknown".
SecretSourceStep FileStep(std::string path, std::vector<std::string> fields) {
  SecretSourceStep step;
  step.file = config::SecretSourceFile{std::move(path), std::move(fields)};
  return step;
}
SecretSourceStep EnvStep(std::vector<std::string> names) {
  SecretSourceStep step;
  step.environment_variable = config::SecretSourceEnvironmentVariable{std::move(names)};
  return step;
}
// Without a client_id the exchange falls back to orb_default_client_id of the parent, "morwick" in
// this fixture; a given one such as "custom" is sent instead.
SecretSourceStep OrbStep(std::string type, std::optional<std::string> client_id = std::nullopt) {
  SecretSourceStep step;
  step.orb_oauth = config::SecretSourceOrbOAuth{std::move(type), std::move(client_id), {}};
  return step;
}
// Used for a refusal: the fixture's parent asks for an ORB access token, and the chain accepts
// this kind of step only for a NEB one.
SecretSourceStep NebStep() {
  SecretSourceStep step;
  step.neb_oauth = config::SecretSourceNebOAuth{"tenant"};
  return step;
}

class SecretSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           base::Sprintf("secret_source_test_%d_%s", ::getpid(),
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    fakes::orb::Options orb;
    orb.state_dir = (dir_ / "state").string();
    orb.accounts = {{"svc-morwick", "s3cret pass", false}};
    orb.client_ids = {"morwick", "custom"};
    auto started = fakes::orb::Emulator::Start(orb);
    ASSERT_TRUE(started) << started.error().message();
    orb_ = std::move(*started);

    fakes::orb::SecretStoreOptions store;
    // Both emulators work in the same state directory, and the client for the store is built below
    // with the root certificate of the orb emulator.
    store.state_dir = orb.state_dir;
    store.jwts = {{"morwick-role", "workload.jwt.value"}};
    // The "bad" field holds a line break and the "half" entry below has no password; the error
    // cases of the secret store test depend on both.
    store.kv = {{"secret/data/morwick", {{"token", "orb-token-from-kv"}, {"bad", "a\nb"}}}};
    store.ldap = {
        {"ldap/creds/morwick", {{"username", "svc-morwick"}, {"password", "s3cret pass"}}},
        {"ldap/creds/half", {{"username", "only-name"}}}};
    auto store_started = fakes::orb::SecretStoreEmulator::Start(store);
    ASSERT_TRUE(store_started) << store_started.error().message();
    store_ = std::move(*store_started);

    transport::TalvexClientsOptions options;
    options.root_pem = orb_->RootPEM();
    auto clients = transport::NewTalvexClients("morwick/test", options);
    ASSERT_TRUE(clients);
    auto vault = transport::NewSecretStoreClient("morwick/test", options);
    ASSERT_TRUE(vault);
    auto builder = ChainSourceBuilder::New(*vault, *clients);
    ASSERT_TRUE(builder);
    builder_.emplace(std::move(*builder));
    parent_.url = orb_->BaseURL() + "/qorsdk";
    parent_.parent_type = std::string(kORBAccessToken);
    parent_.scope.orb_oauth = "certificate:manage;security:manage";
    parent_.orb_default_client_id = "morwick";
  }
  void TearDown() override {
    // The emulators keep their state below dir_, so they go first and the directory last.
    // Resetting an empty pointer does nothing, which matters when SetUp stopped early at a failed
    // ASSERT.
    orb_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is handed to a step.
    std::ofstream(path) << text;
    return path;
  }

  // Builds a new source for each call, so nothing set up for an earlier chain is passed on by the
  // test. An empty list is not an error; ReadMulti later counts it as 0 values.
  base::Result<std::optional<Secret>> Run(std::vector<SecretSourceStep> steps) {
    return builder_->VMSource(std::move(steps))->Secret(base::Context::Background(), parent_);
  }

  // Takes the JWT from the step before it and logs in under a role that SetUp registered with that
  // same JWT. Its result is what VaultSecret and VaultLDAP need as their single input value.
  SecretSourceStep VaultLogin() {
    SecretSourceStep step;
    step.hashicorp_vault_oauth = config::SecretSourceHashicorpVaultOAuth{
        "OIDC", "", "/v1/auth/jwt/login", "morwick-role", store_->BaseURL()};
    return step;
  }
  SecretSourceStep VaultSecret(std::vector<std::string> fields) {
    SecretSourceStep step;
    step.hashicorp_vault_secret = config::SecretSourceHashicorpVaultSecret{
        "/v1/secret/data/morwick", std::move(fields), store_->BaseURL()};
    return step;
  }
  SecretSourceStep VaultLDAP(std::string path) {
    SecretSourceStep step;
    step.hashicorp_vault_ldap = config::SecretSourceHashicorpVaultLDAP{path, store_->BaseURL()};
    return step;
  }

  fs::path dir_;
  std::unique_ptr<fakes::orb::Emulator> orb_;
  std::unique_ptr<fakes::orb::SecretStoreEmulator> store_;
  // Optional because the builder comes from a factory that can fail, and it needs the clients that
  // SetUp makes first.
  std::optional<ChainSourceBuilder> builder_;
  SecretSourceParentInfo parent_;
};

TEST_F(SecretSourceTest, FailingStepsAreNamedByTheChain) {
  const std::string no_token = Write("no-token.yaml", "other: x\n");
  const std::string empty = Write("empty.yaml", "");
  ::unsetenv("MORWICK_TEST_A");
  ::unsetenv("MORWICK_TEST_B");
  // Each message starts with the position and kind of the failing step. With HOME in front, the
  // NEB step is element 1. The JWT step followed by a file step fails as element 0 because of its
  // place in the list, not because the file lacks the field. The LDAP step on its own has no step
  // before it, hence 1 value expected and 0 given.
  struct Case {
    std::vector<SecretSourceStep> steps;
    std::string message;
  } cases[] = {
      {{FileStep(no_token, {"token"})},
       "chain element 0 (File) error: field 'token' not found in file '" + no_token + "'"},
      {{FileStep(empty, {"token"})}, "chain element 0 (File) error: file '" + empty + "': EOF"},
      {{FileStep((dir_ / "absent").string(), {"token"})},
       "chain element 0 (File) error: open " + (dir_ / "absent").string() +
           ": no such file or directory"},
      {{EnvStep({"MORWICK_TEST_A", "MORWICK_TEST_B"})},
       "chain element 0 (EnvironmentVariable) error: environment variables not found: "
       "\"MORWICK_TEST_A\", \"MORWICK_TEST_B\""},
      {{OrbStep("JWT"), FileStep(no_token, {"token"})},
       "chain element 0 (ORBOAuth) error: ORBOAuth source must be the last in the chain"},
      {{EnvStep({"HOME"}), NebStep()},
       "chain element 1 (NEBOAuth) error: NEBOAuth source can only be used in a NEB Access "
       "Token chain"},
      {{SecretSourceStep{}}, "chain element 0 (Unknown) error: this source cannot be used"},
      {{EnvStep({"HOME"}), OrbStep("Kerberos")},
       "chain element 1 (ORBOAuth) error: unknown AuthInputType"},
      {{VaultLDAP("/v1/ldap/creds/morwick")},
       "chain element 0 (HashicorpVaultLDAP) error: expected 1 secret input values, got 0 input "
       "values instead"},
  };
  for (const Case& c : cases) {
    auto secret = Run(c.steps);
    ASSERT_FALSE(secret) << c.message;
    EXPECT_EQ(secret.error().message(), c.message);
  }
  // All of these chains have to fail before a token exchange is attempted, so the orb emulator
  // must not have seen a single request.
  EXPECT_TRUE(orb_->Requests().empty());
}

TEST_F(SecretSourceTest, ValueCountsAreCheckedByReaders) {
  // The doubled backslash puts a backslash and an n into the file, which YAML turns into a line
  // break inside double quotes. The plain \n after it only ends the line.
  const std::string two = Write("two.yaml", "a: \"x\\n\"\nb: y\n");
  auto secret = Run({FileStep(two, {"a", "b"})});
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)->values, (std::vector<std::string>{"x\n", "y"}));  // line breaks kept
  auto one = ReadMulti(*secret, 1);
  ASSERT_FALSE(one);
  // Wrapping must not hide the typed error: As looks through the outer message and still finds
  // both counts, 1 expected and 2 provided.
  base::Error wrapped = base::Errorf("while reading: %w", one.error());
  const auto* count = wrapped.As<InputCardinalityMismatchError>();
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->expected_cardinality, 1u);
  EXPECT_EQ(count->provided_cardinality, 2u);
  EXPECT_EQ(one.error().message(), "expected 1 secret input values, got 2 input values instead");

  auto none = Run({});
  ASSERT_TRUE(none);
  EXPECT_EQ(ReadMulti(*none, 1).error().message(),
            "expected 1 secret input values, got 0 input values instead");
}

TEST_F(SecretSourceTest, EnvironmentThenORBPasswordExchange) {
  ::setenv("MORWICK_TEST_USER", "svc-morwick", 1);
  ::setenv("MORWICK_TEST_PASS", "s3cret pass", 1);
  // The order of the variable names is the order of the values, so the user name has to come
  // before the password.
  auto secret =
      Run({EnvStep({"MORWICK_TEST_USER", "MORWICK_TEST_PASS"}), OrbStep("UsernamePassword")});
  ASSERT_TRUE(secret) << secret.error().message();
  ASSERT_EQ((*secret)->values.size(), 1u);
  ASSERT_TRUE((*secret)->valid_until);
  EXPECT_GT(*(*secret)->valid_until, base::SystemClock().Now());
  // The expiry must fall on a whole second. A time ending in half a second would leave 500,000,000
  // nanoseconds here instead of 0.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(
                (*secret)->valid_until->time_since_epoch()) %
                std::chrono::seconds(1),
            std::chrono::nanoseconds(0));
  EXPECT_EQ((*(*secret)->metadata)["identity"], "local:svc-morwick");
  EXPECT_EQ((*(*secret)->metadata)["scope"], "certificate:manage;security:manage");

  const auto requests = orb_->Requests();
  // Reading the environment contacts no server, so the exchange is the one request on record.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/qorauth/authorize/oauth");
  const nlohmann::json body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["client_id"], "morwick");
  EXPECT_EQ(body["username"], "svc-morwick");
  EXPECT_EQ(body["password"], "s3cret pass");
  EXPECT_EQ(body["scope"], "certificate:manage;security:manage");

  // A wrong password is the platform's error.
  ::setenv("MORWICK_TEST_PASS", "wrong", 1);
  auto refused =
      Run({EnvStep({"MORWICK_TEST_USER", "MORWICK_TEST_PASS"}), OrbStep("UsernamePassword")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "chain element 1 (ORBOAuth) error: http 400: invalid_grant: Username, password or "
            "token is not valid");
  // The chain adds its prefix to the message but keeps the type, so callers can still tell an HTTP
  // refusal from other failures.
  EXPECT_TRUE(refused.error().Is<transport::HttpResponseError>());
}

TEST_F(SecretSourceTest, SecretStoreStepsFeedTheTokenExchange) {
  const std::string jwt = Write("jwt.yaml", "jwt: workload.jwt.value\n");
  auto kv = Run({FileStep(jwt, {"jwt"}), VaultLogin(), VaultSecret({"token"})});
  ASSERT_TRUE(kv) << kv.error().message();
  EXPECT_EQ((*kv)->values, std::vector<std::string>{"orb-token-from-kv"});

  // The LDAP step yields a user name and a password, the two values the password exchange takes as
  // input.
  auto full = Run({FileStep(jwt, {"jwt"}), VaultLogin(), VaultLDAP("/v1/ldap/creds/morwick"),
                   OrbStep("UsernamePassword", "custom")});
  ASSERT_TRUE(full) << full.error().message();
  // One login for each of the two chains above: the second run logs in again and does not reuse
  // the first one's store token.
  EXPECT_EQ(store_->Logins(), 2);
  EXPECT_EQ(nlohmann::json::parse(orb_->Requests().back().body)["client_id"], "custom");

  // The first three chains log in successfully and fail at element 2, in the step that reads the
  // secret. The last sends the value of HOME as if it were a JWT, so the store refuses the login
  // itself, at element 1. HOME has to be set for that.
  struct Case {
    std::vector<SecretSourceStep> steps;
    std::string message;
  } cases[] = {
      {{FileStep(jwt, {"jwt"}), VaultLogin(), VaultSecret({"missing"})},
       "chain element 2 (HashicorpVaultSecret) error: field \"missing\" not found in provided "
       "secret"},
      {{FileStep(jwt, {"jwt"}), VaultLogin(), VaultSecret({"bad"})},
       "chain element 2 (HashicorpVaultSecret) error: field \"bad\" contains a newline"},
      {{FileStep(jwt, {"jwt"}), VaultLogin(), VaultLDAP("/v1/ldap/creds/half")},
       "chain element 2 (HashicorpVaultLDAP) error: fields [password] are missing from Vault's "
       "LDAP response"},
      {{EnvStep({"HOME"}), VaultLogin()},
       "chain element 1 (HashicorpVaultOAuth) error: http 400: error validating token: invalid "
       "signature"},
  };
  for (const Case& c : cases) {
    auto secret = Run(c.steps);
    ASSERT_FALSE(secret) << c.message;
    EXPECT_EQ(secret.error().message(), c.message);
  }
}

}  // namespace
}  // namespace morwick::connection
