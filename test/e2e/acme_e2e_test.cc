// The ACME server of `morwick run` end to end with Debian's certbot: an account bound
// to an external account, an order for a name that the test's DNS responder resolves
// to 127.0.0.1, http-01 answered by certbot's standalone server or dns-01 published by
// certbot's manual hooks into the responder, and the issued chain checked against the
// served one with openssl. The refusals of the protocol are
// covered in-process by test/acme; here the binary, its configuration, TLS manager,
// store and issuer take part.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/stack.h"
#include "testing/dns_responder.h"

namespace morwick::e2e {
namespace {

using Json = nlohmann::json;

constexpr char kHMACKey[] = "ZTJlLWV4dGVybmFsLWFjY291bnQta2V5LWJ5dGVz";  // base64url of 30 bytes
constexpr char kDomain[] = "certbot.acme-e2e.test";

class AcmeE2ETest : public KovaStack {
 protected:
  void SetUp() override {
    KovaStack::SetUp();
    if (keys::testing::RunCommand("command -v certbot >/dev/null") != 0) {
      GTEST_SKIP() << "certbot is not installed (scripts/install-deps.sh installs it)";
    }
    acme_port_ = FreePort();
    http01_port_ = FreePort();
    std::ofstream(dir_ + "/eab.key") << kHMACKey << "\n";
    server_yaml_ += "acme:\n  port: " + std::to_string(acme_port_) +
                    "\n  tls:\n    ipAddress: 127.0.0.1\n  externalAccounts:\n"
                    "  - keyID: e2e\n    hmacKeyFile: " +
                    dir_ + "/eab.key\n" +
                    "    allowedPolicies: [acme]\n  validation:\n"
                    "    allowedNetworks: [127.0.0.0/8]\n    http01Port: " +
                    std::to_string(http01_port_) + "\n    dnsResolver: " + dns_.Address() +
                    "\n  store:\n    sqlitePath: " + dir_ + "/state/acme.db\n";
  }

  // The control plane's document adds the policy "acme": DNS names, no common name
  // required (certbot's requests carry none).
  Json Document() {
    Json document = KovaStack::Document();
    document["policyDefinitions"].push_back(
        {{"id", "policy-acme"},
         {"name", "acme"},
         {"validityPeriod", "P7D"},
         {"subject", {{"commonName", {{"type", "OPTIONAL"}, {"maxOccurrences", 1}}}}},
         {"sans",
          {{"dnsNames", {{"type", "REQUIRED"}, {"minOccurrences", 1}, {"maxOccurrences", 10}}}}},
         {"keyUsages", {"digitalSignature", "keyEncipherment"}},
         {"extendedKeyUsages", {"SERVER_AUTH"}},
         {"keyAlgorithm",
          {{"allowedValues", {"EC_P256", "RSA_2048"}}, {"defaultValue", "EC_P256"}}}});
    return document;
  }

  std::string DirectoryURL() const {
    return "https://127.0.0.1:" + std::to_string(acme_port_) + "/acme/acme/directory";
  }

  // Runs certbot with `args` and its directories under the stack's; its output goes
  // to a file that failures show.
  int Certbot(const std::string& args, std::string* output) {
    const std::string base = dir_ + "/certbot";
    return keys::testing::RunCommand("REQUESTS_CA_BUNDLE=" + emulator_->RootPath() +
                                         " certbot --non-interactive " + "--config-dir " + base +
                                         "/config --work-dir " + base + "/work --logs-dir " + base +
                                         "/logs --server " + DirectoryURL() + " " + args + " 2>&1",
                                     output);
  }

  morwick::testing::DnsResponder dns_;
  int acme_port_ = 0;
  int http01_port_ = 0;
};

TEST_F(AcmeE2ETest, CertbotObtainsACertificateWithHTTP01Standalone) {
  StartEmulator(Document());
  auto morwick = RunReady(WriteConfig());
  ASSERT_TRUE(morwick->Running()) << Log();

  std::string output;
  const int code = Certbot(std::string("certonly --standalone --agree-tos ") +
                               "--register-unsafely-without-email --eab-kid e2e --eab-hmac-key " +
                               kHMACKey + " --http-01-address 127.0.0.1 --http-01-port " +
                               std::to_string(http01_port_) + " -d " + kDomain,
                           &output);
  ASSERT_EQ(code, 0) << output << Slurp(dir_ + "/certbot/logs/letsencrypt.log") << Log();

  const std::string live = dir_ + "/certbot/config/live/" + kDomain;
  const std::string fullchain = Slurp(live + "/fullchain.pem");
  EXPECT_EQ(VerifyAgainstServedChain(fullchain), "");
  std::string text;
  keys::testing::RunCommand("openssl x509 -noout -ext subjectAltName -in " + live + "/cert.pem",
                            &text);
  EXPECT_THAT(text, ::testing::HasSubstr(std::string("DNS:") + kDomain));

  // The issuance went through the issuer: its metrics and the ACME server's count it.
  const std::string metrics = Metrics();
  EXPECT_THAT(metrics, ::testing::HasSubstr("morwick_acme_orders_total{state=\"valid\"} 1"));
  EXPECT_THAT(metrics, ::testing::HasSubstr(
                           "morwick_acme_validations_total{outcome=\"valid\",type=\"http-01\"} 1"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/state/acme.db"));

  // A new account without the external account's binding is refused with the
  // problem certbot shows.
  std::filesystem::remove_all(dir_ + "/certbot/config/accounts");
  const int refused = Certbot("register --agree-tos --register-unsafely-without-email", &output);
  EXPECT_NE(refused, 0);
  EXPECT_THAT(output, ::testing::HasSubstr("external"));

  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

TEST_F(AcmeE2ETest, CertbotObtainsACertificateWithDNS01ThroughManualHooks) {
  StartEmulator(Document());
  auto morwick = RunReady(WriteConfig());
  ASSERT_TRUE(morwick->Running()) << Log();

  // The hooks publish and withdraw the TXT record in the responder's directory.
  const std::string records = dir_ + "/dns-records";
  std::filesystem::create_directories(records);
  dns_.SetTXTDirectory(records);
  const std::string file = records + "/_acme-challenge.$CERTBOT_DOMAIN";
  std::string output;
  const int code =
      Certbot(std::string("certonly --manual --preferred-challenges dns --agree-tos ") +
                  "--register-unsafely-without-email --eab-kid e2e --eab-hmac-key " + kHMACKey +
                  " --manual-auth-hook 'echo $CERTBOT_VALIDATION >> " + file +
                  "' --manual-cleanup-hook 'rm -f " + file + "' -d " + "dns." + kDomain,
              &output);
  ASSERT_EQ(code, 0) << output << Slurp(dir_ + "/certbot/logs/letsencrypt.log") << Log();
  const std::string live = dir_ + "/certbot/config/live/dns." + kDomain;
  EXPECT_EQ(VerifyAgainstServedChain(Slurp(live + "/fullchain.pem")), "");
  EXPECT_FALSE(std::filesystem::exists(records + "/_acme-challenge.dns." + kDomain));
  EXPECT_THAT(
      Metrics(),
      ::testing::HasSubstr("morwick_acme_validations_total{outcome=\"valid\",type=\"dns-01\"} 1"));

  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

}  // namespace
}  // namespace morwick::e2e
