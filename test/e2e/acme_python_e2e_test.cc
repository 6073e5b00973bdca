// Debian's python3-acme as a second ACME client of `morwick run`
// (test/e2e/acme_second_client.py): an RSA account bound to the external account, an
// order answered with tls-alpn-01 on the port the server validates against, the chain
// checked against the served one, key rollover to a P-256 key, and account
// deactivation. The script reports what it saw; the judgement is here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "e2e/acme_stack.h"

namespace morwick::e2e {
namespace {

using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A refusal as the client reports it.
std::string Refusal(const std::string& type, int status) {
  return "urn:ietf:params:acme:error:" + type + " " + std::to_string(status);
}

class AcmePythonE2ETest : public AcmeStack {
 protected:
  void SetUp() override {
    AcmeStack::SetUp();
    if (keys::testing::RunCommand("/usr/bin/python3 -c 'import acme' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3-acme is not installed (scripts/install-deps.sh installs it)";
    }
    AddAcmeOnSQLite();
  }

  // Runs the client for `domain`; its report, with its error output on failure.
  Json RunClient(const std::string& domain) {
    std::string output;
    keys::testing::RunCommand(
        "/usr/bin/python3 " MORWICK_SOURCE_DIR "/test/e2e/acme_second_client.py --directory " +
            DirectoryURL() + " --ca " + emulator_->RootPath() + " --eab-kid e2e --eab-hmac-key " +
            kHMACKey + " --domain " + domain + " --tls-alpn-port " +
            std::to_string(tls_alpn01_port_) + " 2>" + dir_ + "/client.err",
        &output);
    Json report = Json::parse(output, nullptr, false);
    if (report.is_discarded()) return Json{{"error", output + Slurp(dir_ + "/client.err")}};
    if (report.contains("error"))
      report["error"] = report["error"].get<std::string>() + "\n" + Slurp(dir_ + "/client.err");
    return report;
  }
};

TEST_F(AcmePythonE2ETest, TLSALPN01KeyRolloverAndDeactivation) {
  StartEmulator(Document());
  auto morwick = RunReady(WriteConfig());
  ASSERT_TRUE(morwick->Running()) << Log();

  const std::string domain = "alpn.acme-e2e.test";
  const Json report = RunClient(domain);
  ASSERT_FALSE(report.contains("error")) << report["error"].get<std::string>() << Log();

  // Registration with the binding, the order through tls-alpn-01, one chain that
  // verifies against the served one.
  EXPECT_EQ(report["external_account_required"], true);
  EXPECT_EQ(report["account"], "valid");
  EXPECT_EQ(report["authorization"], "valid");
  EXPECT_EQ(report["order"], "valid");
  EXPECT_EQ(report["alternative_chains"], 0);
  EXPECT_EQ(VerifyAgainstServedChain(report["fullchain"].get<std::string>()), "");
  EXPECT_THAT(
      Metrics(),
      HasSubstr("morwick_acme_validations_total{outcome=\"valid\",type=\"tls-alpn-01\"} 1"));

  // Every resource links to its directory; the challenge also to its authorization.
  const Json& links = report["links"];
  for (const char* resource : {"order", "authorization", "challenge", "certificate"}) {
    EXPECT_THAT(links[resource]["index"], ElementsAre(DirectoryURL())) << resource;
    EXPECT_FALSE(links[resource].contains("alternate")) << resource;
  }
  EXPECT_THAT(links["challenge"]["up"], ElementsAre(links["authorization_url"]));

  // After the rollover the old key is refused and no longer finds the account; the
  // new key works and does.
  EXPECT_EQ(report["key_change_status"], 200);
  EXPECT_EQ(report["old_key_refused"], Refusal("malformed", 400));
  EXPECT_EQ(report["new_key_status"], "valid");
  EXPECT_EQ(report["old_key_lookup"], Refusal("accountDoesNotExist", 400));
  EXPECT_EQ(report["new_key_lookup"], true);

  // A deactivated account is refused, whatever it asks.
  EXPECT_EQ(report["deactivated"], "deactivated");
  for (const char* request : {"account", "new_order", "lookup"}) {
    EXPECT_EQ(report["after_deactivation"][request], Refusal("unauthorized", 401)) << request;
  }

  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

}  // namespace
}  // namespace morwick::e2e
