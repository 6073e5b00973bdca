// The built morwick binary in ORB mode with a connection reference: the kube
// emulator holds the TalvexConnection objects and their Secrets, the ORB emulator
// issues the intermediate, SoftHSM2 holds its key.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "e2e/stack.h"
#include "fakes/kube/api_server.h"
#include "fakes/orb/orb_emulator.h"
#include "keys/softhsm_token.h"
#include "kube/resource.h"

namespace morwick::e2e {
namespace {

using nlohmann::json;

// The same group, version and kind appear in the manifest that the kubectl test writes, so a
// change here has to be made there too. SetUp creates objects through this constant and Condition
// reads them back through it.
const morwick::kube::Resource kConnections{"morwick.io", "v1alpha1", "talvexconnections",
                                           "TalvexConnection", true};

// A login Secret as the API server stores it: the values under data are base64, as Kubernetes
// requires. The name orb-login is fixed because the connections' secret step, the request path
// counted in the rotation test and the kubectl manifest all refer to it.
json Secret(const std::string& username, const std::string& password) {
  return {
      {"metadata", {{"name", "orb-login"}}},
      {"data",
       {{"username", base::Base64Encode(username)}, {"password", base::Base64Encode(password)}}}};
}

class ConnectionE2ETest : public KovaStack {
 protected:
  // The ORB emulator starts first because its URL goes into every connection object and its root
  // certificate becomes the trust file. A fatal failure here keeps the test body from running.
  void SetUp() override {
    KovaStack::SetUp();
    fakes::orb::Options orb_options;
    orb_options.state_dir = dir_ + "/orb";
    orb_options.accounts = {{"alice", "pw-alice-5c1e", false}, {"bob", "pw-bob-9d2f", false}};
    auto orb = fakes::orb::Emulator::Start(orb_options);
    ASSERT_TRUE(orb) << orb.error().message();
    orb_ = std::move(*orb);
    json document = Document();
    // The document's policy folder and the folder that gets the open zone policy below must be the
    // same.
    document["subCaProvider"]["orbPolicyFolderDN"] = kFolder;
    // The absolute path of the credential that WriteOrbConfig names in short as Morwick\Config;
    // the two have to change together.
    orb_->AddGenericCredential("\\QOR\\Policy\\Morwick\\Config", document.dump(2));
    orb_->SetZonePolicy(kFolder, fakes::orb::OpenZonePolicy());
    trust_file_ = orb_->RootPath();

    auto kube = fakes::kube::ApiServer::Start({});
    ASSERT_TRUE(kube) << kube.error().message();
    kube_ = std::move(*kube);
    ASSERT_TRUE(kube_->WriteKubeconfig(dir_ + "/kubeconfig"));  // namespace "default"
    fakes::kube::Store& store = kube_->store();
    for (const char* ns : {"default", "other"}) {
      // Namespaces are cluster-scoped, hence the empty namespace argument.
      store.Create(morwick::kube::NamespaceResource(), "", {{"metadata", {{"name", ns}}}});
    }
    // Both namespaces get the same Secret and a connection "orb", so a refusal of other/orb can
    // come only from its namespace and not from something missing there.
    for (const char* ns : {"default", "other"}) {
      store.Create(morwick::kube::SecretResource(), ns, Secret("alice", "pw-alice-5c1e"));
    }
    // The first step of a chain yields two values, username and password; the second turns them
    // into one access token.
    const json login = {{"secret", {{"name", "orb-login"}, {"fields", {"username", "password"}}}}};
    const json sign_in = {{"orbOAuth", {{"authInputType", "UsernamePassword"}}}};
    CreateConnection("default", "orb", json::array({login, sign_in}));
    CreateConnection("other", "orb", json::array({login, sign_in}));
    // Without the sign-in step the chain ends with two values where one token is expected, which
    // gives the "expected 1 ..., got 2" failure.
    CreateConnection("default", "two-values", json::array({login}));
  }

  void CreateConnection(const std::string& ns, const std::string& name, const json& chain) {
    const json object = {{"metadata", {{"name", name}}},
                         {"spec", {{"orb", {{"url", orb_->BaseURL()}, {"accessToken", chain}}}}}};
    ASSERT_EQ(kube_->store().Create(kConnections, ns, object).code, 201);
  }

  // Runs `command` with the emulator's kubeconfig.
  std::unique_ptr<Morwick> RunWithKubeconfig(const std::string& command,
                                             const std::string& config) {
    const Ports& ports = PortsOf(0);
    // Empties the log before the process starts, so text matched later comes from this run.
    std::ofstream(LogPath(), std::ios::trunc).flush();
    return std::make_unique<Morwick>(
        std::vector<std::string>{command, "--disable-mlock", "-c", config, "--kubeconfig",
                                 dir_ + "/kubeconfig",
                                 "--readiness-probe-port=" + std::to_string(ports.readyz),
                                 "--metrics-port=" + std::to_string(ports.metrics),
                                 "--public-server-port=" + std::to_string(ports.pub)},
        LogPath(),
        std::vector<std::string>{"SSL_CERT_FILE=" + orb_->RootPath(), "MORWICK_E2E_NODE=node7",
                                 "SOFTHSM2_CONF=" + dir_ + "/softhsm2.conf"});
  }

  // The ORB bootstrap with a reference to `ns`/`name`.
  std::string WriteOrbConfig(const std::string& ns, const std::string& name) {
    // server_yaml_ is appended last and so must hold top-level sections. The stream is a temporary
    // that closes at the end of its statement, so the file is complete when the path is returned.
    const std::string path = dir_ + "/config.yaml";
    std::ofstream(path) << "bootstrap:\n  orb:\n    configurationDN: Morwick\\Config\n"
                        << "    subCAPolicyDN: Morwick\\Issuing\n"
                        << "    csr:\n      instanceNaming: e2e\n"
                        << "    pkcs11:\n      clientLibraryPath: " << keys::testing::kSoftHsmModule
                        << "\n    connection:\n      reference:\n        name: " << name
                        << "\n        namespace: " << ns << "\n"
                        << server_yaml_;
    return path;
  }

  // The MorwickReady condition from the object's status as the API server holds it now; null if
  // the conditions do not include it.
  json Condition(const std::string& ns, const std::string& name) {
    const json object = kube_->store().Get(kConnections, ns, name).body;
    for (const json& c : object["status"].value("conditions", json::array())) {
      if (c["type"] == "MorwickReady") return c;
    }
    return json();
  }

  // Token requests the platform received for `username`.
  int SignIns(const std::string& username) {
    // Counts over the emulator's whole life, so callers compare with zero or "at least one". The
    // match is on the raw body and relies on compact JSON, with no space after the colon.
    int n = 0;
    for (const auto& request : orb_->Requests()) {
      if (request.path == "/qorauth/authorize/oauth" &&
          request.body.find("\"username\":\"" + username + "\"") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  // Both emulators belong to the fixture and so outlive the morwick process, which is a local of
  // each test body.
  std::unique_ptr<fakes::orb::Emulator> orb_;
  std::unique_ptr<fakes::kube::ApiServer> kube_;
};

TEST_F(ConnectionE2ETest, AReferenceObtainsAnIntermediateAndFollowsARotatedSecret) {
  auto morwick = RunWithKubeconfig("run", WriteOrbConfig("default", "orb"));
  // Also ends when the process exits, so that a failed start is reported at once and not after 90
  // seconds.
  ASSERT_TRUE(Eventually([&] { return Ready() || !morwick->Running(); }, std::chrono::seconds(90)));
  ASSERT_TRUE(Ready()) << Log();
  EXPECT_GE(Chain().size(), 2u);
  const json ready = Condition("default", "orb");
  EXPECT_EQ(ready["status"], "True") << ready.dump();
  EXPECT_EQ(ready["reason"], "TokenGenerated");
  EXPECT_NE(Metrics().find("talvexconnection_status{namespace=\"default\",name=\"orb\","
                           "cond_type=\"MorwickReady\",cond_status=\"True\"} 1"),
            std::string::npos);
  EXPECT_GE(SignIns("alice"), 1);
  // Morwick read the Secret as the impersonated connection service account.
  EXPECT_GE(kube_->Calls("GET", "/api/v1/namespaces/default/secrets/orb-login"), 1);

  // Rotate the Secret; the next resolution (the run after a reload) uses it.
  json rotated = Secret("bob", "pw-bob-9d2f");
  rotated["metadata"]["name"] = "orb-login";
  ASSERT_EQ(kube_->store()
                .Update(morwick::kube::SecretResource(), "default", "orb-login", rotated, "")
                .code,
            200);
  morwick->Signal(SIGHUP);
  // Ready() alone could still be the answer of the run before the reload. Bob's sign-in proves the
  // new one, as his password reaches the cluster only through the rotated Secret.
  EXPECT_TRUE(Eventually([&] { return SignIns("bob") >= 1 && Ready(); }, std::chrono::seconds(90)))
      << Log();
  // Checked after the reload, so that the log covers the use of both passwords.
  for (const char* secret : {"pw-alice-5c1e", "pw-bob-9d2f"}) {
    EXPECT_EQ(Log().find(secret), std::string::npos);
  }
  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

TEST_F(ConnectionE2ETest, AnObjectOfAnotherNamespaceIsRefused) {
  auto morwick = RunWithKubeconfig("validate", WriteOrbConfig("other", "orb"));
  EXPECT_EQ(morwick->Wait(), 1);
  // The log line quotes the names again, so only the parts without quotes are matched.
  const std::string log = Log();
  EXPECT_NE(log.find("cross-namespace reference from namespace "), std::string::npos) << log;
  EXPECT_NE(log.find("in namespace "), std::string::npos) << log;
  EXPECT_NE(log.find(" is not allowed: TalvexConnection can only be used by resources in the same "
                     "namespace"),
            std::string::npos)
      << log;
  // The refusal comes before any credential is sent to the platform.
  EXPECT_EQ(SignIns("alice"), 0);
}

TEST_F(ConnectionE2ETest, AWrongValueCountIsAPermanentFailureInTheStatus) {
  auto morwick = RunWithKubeconfig("run", WriteOrbConfig("default", "two-values"));
  EXPECT_EQ(morwick->Wait(), 1) << Log();  // stops instead of retrying
  EXPECT_NE(Log().find("connection has failed permanently: expected 1 secret input values, got 2 "
                       "input values instead"),
            std::string::npos)
      << Log();
  // The status carries the same message as the log, so the cause can be read from the object
  // alone.
  const json ready = Condition("default", "two-values");
  EXPECT_EQ(ready["status"], "False") << ready.dump();
  EXPECT_EQ(ready["reason"], "Failed");
  EXPECT_EQ(ready["message"],
            "connection has failed permanently: expected 1 secret input values, got 2 input "
            "values instead");
  EXPECT_EQ(SignIns("alice"), 0);
}

// kubectl installs the definition and an object in the emulator; Morwick resolves it.
TEST_F(ConnectionE2ETest, KubectlAppliesTheDefinitionAndAnObject) {
  // HOME keeps kubectl's own files inside the test's directory, and --validate=false spares the
  // emulator from having to serve a schema for validation.
  const std::string kubectl =
      "HOME=" + dir_ + " kubectl --kubeconfig " + dir_ + "/kubeconfig apply --validate=false -f ";
  // The YAML form of the two-step chain that SetUp gives to default/orb, using the same Secret.
  std::ofstream(dir_ + "/connection.yaml")
      << "apiVersion: morwick.io/v1alpha1\nkind: TalvexConnection\n"
      << "metadata:\n  name: applied\n  namespace: default\nspec:\n  orb:\n"
      << "    url: " << orb_->BaseURL() << "\n    accessToken:\n"
      << "      - secret: {name: orb-login, fields: [username, password]}\n"
      << "      - orbOAuth: {authInputType: UsernamePassword}\n";
  std::string out;
  // The definition goes in before the object, since kubectl has to find the kind on the server
  // before it can apply an object of it.
  ASSERT_EQ(keys::testing::RunCommand(
                kubectl + MORWICK_SOURCE_DIR
                    "/deploy/kubernetes/overlays/connection/crd-talvexconnection.yaml",
                &out),
            0)
      << out;
  ASSERT_EQ(keys::testing::RunCommand(kubectl + dir_ + "/connection.yaml", &out), 0) << out;
  auto morwick = RunWithKubeconfig("validate", WriteOrbConfig("default", "applied"));
  EXPECT_EQ(morwick->Wait(), 0) << Log();
  // validate also resolves the connection and records the outcome in its status, without running
  // the agent.
  EXPECT_EQ(Condition("default", "applied")["status"], "True");
  ASSERT_EQ(keys::testing::RunCommand("HOME=" + dir_ + " kubectl --kubeconfig " + dir_ +
                                          "/kubeconfig get talvexconnections -o json",
                                      &out),
            0)
      << out;
  EXPECT_NE(out.find("MorwickReady"), std::string::npos) << out;
}

}  // namespace
}  // namespace morwick::e2e
