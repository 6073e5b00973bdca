/*
 * Runs the ORB client against an emulator that each test starts afresh, with its state in a
 * temporary directory. The fixture stores one configuration document as a credential, and the
 * tests build clients that read their token from a file and reach the emulator over an inline
 * connection. The tests follow a document into the parsed configuration, walk through documents
 * and objects that are refused, and carry a CSR from the request through polling to an issued
 * chain. The issuing folder travels inside the stored document, so the credential must be in place
 * before a client asks for it.
 */
#include "bootstrap/orb_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "bootstrap/certificate_pending_error.h"
#include "fakes/kova/kova_emulator.h"
#include "fakes/orb/orb_emulator.h"
#include "testing/csr.h"
#include "testing/log_capture.h"

namespace morwick::bootstrap::orb {
namespace {

namespace fs = std::filesystem;

// The last component, issuer-a, is the name the parsed configuration is expected to carry.
constexpr char kConfigDN[] = "\\QOR\\Policy\\Morwick\\issuer-a";
constexpr char kFolder[] = "\\QOR\\Policy\\Morwick\\Issuing";

// The remote document as the credential holds it: YAML (here in its JSON form).
std::string Document(const std::string& extra_key = "") {
  nlohmann::json doc = nlohmann::json::parse(fakes::kova::DefaultConfiguration());
  // The parsed configuration must take its name from the credential's DN, so this value must not
  // show up in the result.
  doc["name"] = "ignored";
  doc["subCaProvider"]["orbPolicyFolderDN"] = kFolder;
  // The key goes below subCaProvider so that the decoding error has to give the nested path, as in
  // subCaProvider.unknownKey.
  if (!extra_key.empty()) doc["subCaProvider"][extra_key] = true;
  return doc.dump(2);
}

class ORBClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep apart tests that run at the same time in separate
    // processes.
    dir_ = fs::temp_directory_path() /
           base::Sprintf("orb_client_test_%d_%s", ::getpid(),
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    fakes::orb::Options options;
    options.state_dir = (dir_ / "state").string();
    options.accounts = {{"admin", "x", true}, {"limited", "y", false}};
    // The two tokens share the ending token-0123456789, which lets one search of the log cover
    // both.
    options.access_tokens = {{"limited-token-0123456789", "limited"},
                             {"admin-token-0123456789", "admin"}};
    // With one pending poll, the request and the first retrieval answer pending and the second
    // retrieval delivers the chain.
    options.pending_polls = 1;
    auto started = fakes::orb::Emulator::Start(options);
    // A fatal failure here leaves SetUp before the result is dereferenced, and gtest then skips
    // the test body.
    ASSERT_TRUE(started) << started.error().message();
    orb_ = std::move(*started);
    orb_->SetZonePolicy(kFolder, fakes::orb::OpenZonePolicy());
    guid_ = orb_->AddGenericCredential(kConfigDN, Document());
  }
  void TearDown() override {
    // The emulator goes first because its state directory lies inside the tree removed next.
    orb_.reset();
    fs::remove_all(dir_);
  }

  std::shared_ptr<ClientInterface> Client(const std::string& token, const std::string& dn) {
    // Each call overwrites the same token.yaml, so clients made within one test share the file and
    // it holds the token written last.
    const std::string path = (dir_ / "token.yaml").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the client is built.
    std::ofstream(path) << "token: " << token << "\n";
    config::BootstrapORB section;
    section.configuration_dn = dn;
    // Differs from the folder in the remote document on purpose: the pickup id checked later shows
    // which of the two was used.
    section.sub_ca_policy_dn = "\\QOR\\Policy\\Configured";
    config::SecretSourceStep step;
    step.file = config::SecretSourceFile{path, {"token"}};
    section.connection.inline_ = config::BootstrapConnectionInline{orb_->BaseURL(), {step}};
    transport::TalvexClientsOptions options;
    options.root_pem = orb_->RootPEM();
    return NewClientWithConnection(
        log::Logger(capture_), section,
        NewInlineConnection(log::Logger(capture_), *section.connection.inline_, "morwick/test",
                            options));
  }

  fs::path dir_;
  std::unique_ptr<fakes::orb::Emulator> orb_;
  std::string guid_;
  std::shared_ptr<testing::LogCapture> capture_ = std::make_shared<testing::LogCapture>();
};

constexpr std::string_view kWarning =
    "WARNING: Your Morwick seems to be using a Master Admin user. In the interests of "
    "least-privilege, use a limited user instead, and only grant access to view and read the "
    "morwick Generic credential that this Morwick needs.";

TEST_F(ORBClientTest, ConfigurationFromTheGenericCredential) {
  auto document =
      Client("limited-token-0123456789", kConfigDN)->GetConfiguration(base::Context::Background());
  ASSERT_TRUE(document) << document.error().message();
  EXPECT_EQ(document->name, "issuer-a");
  // Drops the opening character of the GUID and keeps the next 36, the length of the hyphenated
  // form; in lower case this is the expected id.
  std::string canonical = guid_.substr(1, 36);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : canonical) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(document->id, canonical);
  EXPECT_EQ(document->sub_ca_provider.orb_policy_folder_dn, kFolder);
  EXPECT_TRUE(capture_->Find(kWarning).empty());

  auto admin = Client("admin-token-0123456789", kConfigDN);
  ASSERT_TRUE(admin->GetConfiguration(base::Context::Background()));
  ASSERT_TRUE(admin->GetConfiguration(base::Context::Background()));
  const auto warnings = capture_->Find(kWarning);
  // One client asked twice gives two warnings, so the warning belongs to the call and is not
  // limited to once per client.
  EXPECT_EQ(warnings.size(), 2u);
  for (const auto& entry : capture_->entries()) {
    for (const auto& [key, value] : entry.values) {
      // Looks through the logged values for the shared ending of both tokens; the entry's message
      // is printed only to locate a failure.
      EXPECT_EQ(value.find("token-0123456789"), std::string::npos) << entry.message;
    }
  }
}

TEST_F(ORBClientTest, ConfigurationFailures) {
  // The emulator accepts these documents as they are; the refusals expected below come from the
  // client's reading of them.
  orb_->AddGenericCredential("\\QOR\\Policy\\Morwick\\extra", Document("unknownKey"));
  orb_->AddGenericCredential("\\QOR\\Policy\\Morwick\\versioned", "apiVersion: v2\n");
  // A bare document marker, like a lone comment, is YAML without content and must be reported as
  // empty, not as a set of defaults.
  orb_->AddGenericCredential("\\QOR\\Policy\\Morwick\\dashes", "---\n");
  orb_->AddGenericCredential("\\QOR\\Policy\\Morwick\\comment", "# to be written\n");
  struct Case {
    std::string dn;
    std::string message;
  } cases[] = {
      {kFolder, base::Sprintf("unexpected object class at %s; got \"Policy\", expected \"Generic "
                              "Credential\"",
                              kFolder)},
      {"\\QOR\\Policy\\Morwick\\none",
       "error while validating configuration DN: the object at \\QOR\\Policy\\Morwick\\none does "
       "not exist or the user running Morwick doesn't have permission to view it"},
      {"\\QOR\\Policy\\Morwick\\extra",
       "error while YAML decoding the Generic value in the retrieved credential: unknown field "
       "\"subCaProvider.unknownKey\""},
      {"\\QOR\\Policy\\Morwick\\versioned",
       "config APIVersion \"v2\" is not supported, please upgrade your Morwick binary"},
      {"\\QOR\\Policy\\Morwick\\dashes",
       "the Generic value of the credential \\QOR\\Policy\\Morwick\\dashes holds an empty "
       "configuration document"},
      {"\\QOR\\Policy\\Morwick\\comment",
       "the Generic value of the credential \\QOR\\Policy\\Morwick\\comment holds an empty "
       "configuration document"},
  };
  // The messages are compared in full, so a change of wording in the client has to be matched in
  // the table.
  for (const Case& c : cases) {
    auto document =
        Client("limited-token-0123456789", c.dn)->GetConfiguration(base::Context::Background());
    ASSERT_FALSE(document) << c.dn;
    EXPECT_EQ(document.error().message(), c.message);
  }
}

TEST_F(ORBClientTest, IntermediateRequestedInTheRemoteFolderThenPolled) {
  auto client = Client("limited-token-0123456789", kConfigDN);
  const auto ctx = base::Context::Background();
  // The configuration is read first: the folder expected in the pickup id stands only in the
  // remote document.
  ASSERT_TRUE(client->GetConfiguration(ctx));
  auto key = testing::NewKey("P256");
  const std::string csr = testing::MakeCsrPem(key.get(), {.subject = {{"CN", "node7 issuer"}}});

  // Taken before the request, so the end date the client asks for cannot be earlier than this
  // moment plus 24 hours, apart from rounding.
  const base::TimePoint requested_at = base::SystemClock().Now();
  IssuanceResult requested =
      client->RequestIntermediateCertificate(ctx, csr, {}, std::chrono::hours(24));
  ASSERT_FALSE(requested.chain);
  const auto* pending = requested.chain.error().As<CertificatePendingError>();
  ASSERT_NE(pending, nullptr) << requested.chain.error().message();
  // The pickup id is the DN of an object directly or further below the remote folder, not below
  // the locally configured one.
  EXPECT_TRUE(pending->pickup_id.starts_with(std::string(kFolder) + "\\"));

  IssuanceResult polled = client->RetrieveIntermediateCertificate(ctx, pending->pickup_id);
  ASSERT_FALSE(polled.chain);
  // The error keeps its pending type although its message has gained a prefix, so a poller can
  // still tell it from a real failure.
  EXPECT_TRUE(polled.chain.error().Is<CertificatePendingError>());
  EXPECT_TRUE(polled.chain.error().message().starts_with("while retrieving certificate: "));

  IssuanceResult issued = client->RetrieveIntermediateCertificate(ctx, pending->pickup_id);
  ASSERT_TRUE(issued.chain) << issued.chain.error().message();
  ASSERT_EQ(issued.chain->size(), 2u);
  EXPECT_EQ((*issued.chain)[0].SubjectCommonName(), "node7 issuer");
  EXPECT_TRUE(issued.certificate_id.empty());
  // The platform honours the requested end date (the emulator's own default is 30 days).
  const base::TimePoint not_after = (*issued.chain)[0].NotAfter();
  const base::TimePoint asked = requested_at + std::chrono::hours(24);
  // Certificate times hold whole seconds, so the end date may fall slightly below the exact
  // instant. The upper bound of ten minutes leaves room for rounding up and is far from the 30-day
  // default.
  EXPECT_GE(not_after, asked - std::chrono::seconds(2));
  EXPECT_LE(not_after, asked + std::chrono::minutes(10));

  // A DN that was never requested must fail outright; a pending error here would keep a caller
  // polling for nothing.
  IssuanceResult unknown = client->RetrieveIntermediateCertificate(ctx, "\\QOR\\Policy\\x\\y");
  ASSERT_FALSE(unknown.chain);
  EXPECT_FALSE(unknown.chain.error().Is<CertificatePendingError>());

  // Nothing was prepared for these two calls: the list of inactive issuers is empty and the
  // metrics report simply succeeds.
  EXPECT_TRUE(client->GetPKCS11InactiveIssuers(ctx)->empty());
  EXPECT_TRUE(client->SendIntermediateCertificateMetrics(ctx, "id", 1, 2, 3));
}

}  // namespace
}  // namespace morwick::bootstrap::orb
