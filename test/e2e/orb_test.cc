// The built morwick binary in ORB mode against the ORB platform emulator and a SoftHSM2
// token: the remote configuration comes from a Generic Credential read with an inline
// connection whose access token is in a file, and intermediates are requested in the
// policy folder that the configuration names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "e2e/stack.h"
#include "fakes/orb/orb_emulator.h"
#include "pki/parse_certificate.h"
#include "testing/squeeze.h"

namespace morwick::e2e {
namespace {

using morwick::testing::Squeeze;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "e2e-access-token-5f1c2a9d7b";

class OrbE2ETest : public KovaStack {
 protected:
  void SetUp() override {
    KovaStack::SetUp();
    fakes::orb::Options options;
    options.state_dir = dir_ + "/orb";
    options.accounts = {{"morwick", "", false}};
    options.access_tokens = {{kToken, "morwick"}};
    options.pending_polls = 2;
    auto started = fakes::orb::Emulator::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    orb_ = std::move(*started);
    trust_file_ = orb_->RootPath();
    StoreConfiguration("P7D");
    orb_->SetZonePolicy(kFolder, fakes::orb::OpenZonePolicy());
    std::ofstream(TokenPath()) << "token: " << kToken << "\n";
  }
  void TearDown() override { orb_.reset(); }

  // The remote configuration held by the credential object, asking for intermediates of
  // `validity` (an ISO 8601 duration). The folder the document names is where they are
  // requested, whatever the local subCAPolicyDN says.
  void StoreConfiguration(const std::string& validity) {
    nlohmann::json document = Document(validity);
    document["subCaProvider"]["orbPolicyFolderDN"] = kFolder;
    orb_->AddGenericCredential("\\QOR\\Policy\\Morwick\\Config", document.dump(2));
  }

  std::string TokenPath() const { return dir_ + "/token.yaml"; }
  std::string WriteOrbConfig() {
    const std::string path = dir_ + "/config.yaml";
    std::ofstream(path) << "bootstrap:\n"
                        << "  orb:\n"
                        << "    configurationDN: Morwick\\Config\n"
                        << "    subCAPolicyDN: Morwick\\Elsewhere\n"
                        << "    csr:\n"
                        << "      instanceNaming: e2e-{MORWICK_E2E_NODE}\n"
                        << "    pkcs11:\n"
                        << "      clientLibraryPath: " << keys::testing::kSoftHsmModule << "\n"
                        << "    connection:\n"
                        << "      inline:\n"
                        << "        url: " << orb_->BaseURL() << "\n"
                        << "        accessToken:\n"
                        << "          - file:\n"
                        << "              path: " << TokenPath() << "\n"
                        << "              fields: [token]\n"
                        << server_yaml_;
    return path;
  }
  size_t Requested(const std::string& path) const {
    size_t n = 0;
    for (const auto& request : orb_->Requests()) n += request.path == path;
    return n;
  }

  std::unique_ptr<fakes::orb::Emulator> orb_;
};

TEST_F(OrbE2ETest, ValidatePrintsTheMergedConfigurationWithoutSecrets) {
  auto morwick = Run("validate", WriteOrbConfig());
  ASSERT_EQ(morwick->Wait(), 0) << Log();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("web"));  // the remote policy
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
  EXPECT_THAT(log, Not(HasSubstr(keys::testing::kUserPin)));
  EXPECT_GE(Requested("/qorsdk/credentials/retrieve"), 1u);
}

TEST_F(OrbE2ETest, AnUnreadableObjectStopsValidation) {
  std::ofstream(TokenPath()) << "token: not-the-token\n";
  auto morwick = Run("validate", WriteOrbConfig());
  EXPECT_EQ(morwick->Wait(), 1);
  EXPECT_THAT(Log(), HasSubstr("error authenticating with Talvex"));
  EXPECT_THAT(Log(), Not(HasSubstr("not-the-token")));
}

TEST_F(OrbE2ETest, RunsWithAnIntermediateFromTheFolderAndStopsLeavingNothingOnTheToken) {
  const base::TimePoint started = base::SystemClock().Now();
  auto morwick = RunReady(WriteOrbConfig());
  ASSERT_TRUE(morwick->Running()) << Log();
  // Requested, then two pending retrievals before the platform's root issued.
  EXPECT_EQ(Count("certificate is not ready yet, will retry"), 2u) << Log();
  EXPECT_THAT(Log(), HasSubstr("pickupID="));
  EXPECT_THAT(Log(), HasSubstr("Morwick\\\\Issuing\\\\"));  // the pickup ID, quoted
  EXPECT_GE(Requested("/qorsdk/certificates/reset"), 1u);

  const std::vector<std::string> chain = Chain();
  ASSERT_EQ(chain.size(), 2u) << Log();
  EXPECT_EQ(Squeeze(chain[0]), Squeeze(orb_->RootPEM()));  // root first
  auto root = pki::ParseCertificatePEM(chain[0]);
  ASSERT_TRUE(root && root->size() == 1u);
  EXPECT_EQ((*root)[0].SubjectCommonName(), "ORB emulator root CA");
  auto intermediate = pki::ParseCertificatePEM(chain[1]);
  ASSERT_TRUE(intermediate && intermediate->size() == 1u);
  EXPECT_EQ((*intermediate)[0].SubjectCommonName(), "e2e-node7 kova-emulator-intermediate");
  // The document's validity (7 days) is what the platform was asked for and issued.
  const base::TimePoint not_after = (*intermediate)[0].NotAfter();
  EXPECT_GE(not_after, started + std::chrono::hours(24 * 7) - std::chrono::seconds(2));
  EXPECT_LE(not_after, base::SystemClock().Now() + std::chrono::hours(24 * 7));
  EXPECT_EQ(TokenObjects(), 2);  // the intermediate's key pair

  // A workload on the Unix socket gets a certificate that chains to the platform's root.
  EXPECT_EQ(IssueOverSocketAndVerify(), "") << Log();

  // SIGHUP: a new agent with a new intermediate; the old key pair is gone.
  morwick->Signal(SIGHUP);
  ASSERT_TRUE(Eventually(
      [&] {
        auto c = Chain();
        return c.size() == 2 && c[1] != chain[1];
      },
      std::chrono::seconds(60)))
      << Log();
  EXPECT_EQ(TokenObjects(), 2);
  EXPECT_EQ(IssueOverSocketAndVerify(), "") << Log();

  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
  EXPECT_EQ(TokenObjects(), 0);
  EXPECT_THAT(Log(), Not(HasSubstr(kToken)));
}

TEST_F(OrbE2ETest, RenewsAtTwoThirdsThroughResetRequestAndPendingRetrieval) {
  // The emulator dates its certificates five minutes back, so two thirds of this
  // lifetime fall about 17 seconds after issuance, and the next renewal as long after.
  StoreConfiguration("PT3M");
  auto morwick = RunReady(WriteOrbConfig());
  ASSERT_TRUE(morwick->Running()) << Log();
  const std::vector<std::string> chain = Chain();
  ASSERT_EQ(chain.size(), 2u) << Log();

  ASSERT_TRUE(Eventually([&] { return Count("signer certificate has been renewed") == 1; },
                         std::chrono::seconds(90)))
      << Log();
  // The renewal took the whole platform path again: a second request, two more pending
  // retrievals, each preceded by a reset.
  EXPECT_EQ(Requested("/qorsdk/certificates/request"), 2u);
  EXPECT_EQ(Requested("/qorsdk/certificates/reset"), 2u);
  EXPECT_EQ(Count("certificate is not ready yet, will retry"), 4u) << Log();
  const std::vector<std::string> renewed = Chain();
  ASSERT_EQ(renewed.size(), 2u) << Log();
  EXPECT_EQ(renewed[0], chain[0]);  // the same platform root, still first
  EXPECT_NE(renewed[1], chain[1]);
  EXPECT_EQ(TokenObjects(), 2);  // the renewed key pair only
  EXPECT_EQ(IssueOverSocketAndVerify(), "") << Log();

  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
  EXPECT_EQ(TokenObjects(), 0);
  EXPECT_THAT(Log(), Not(HasSubstr(kToken)));
}

TEST_F(OrbE2ETest, AZoneThatRefusesTheRequestStopsItBeforeThePlatformSeesIt) {
  nlohmann::json zone = nlohmann::json::parse(fakes::orb::OpenZonePolicy());
  zone["KeyPair"]["KeyAlgorithm"] = {{"Locked", true}, {"Value", "RSA"}};
  orb_->SetZonePolicy(kFolder, zone.dump());
  auto morwick = Run("run", WriteOrbConfig());
  EXPECT_NE(morwick->Wait(), 0) << Log();
  EXPECT_THAT(Log(), HasSubstr("the requested Key Type and Size do not match any of the allowed "
                               "Key Types and Sizes"));
  EXPECT_EQ(Requested("/qorsdk/certificates/request"), 0u);
  EXPECT_EQ(TokenObjects(), 0);
}

}  // namespace
}  // namespace morwick::e2e
