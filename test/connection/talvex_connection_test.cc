/*
 * Drives the authenticated client against an emulated orb server, from connecting with an access
 * token to looking up objects, reading credentials, and requesting and collecting certificates.
 * Connect reads the token through a file step, turns it into connection details and builds the
 * client from them. Requesting and collecting are separate calls joined by a pickup id: the
 * request ends in a pending error that carries the id, and the id is then polled until the
 * certificate is there. The tests also read the requests recorded by the emulator to check what
 * was sent and in which order. The last test needs no server and checks text forms, name handling
 * and URL rules.
 */
#include "connection/talvex_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "fakes/orb/orb_emulator.h"
#include "orb/connector.h"
#include "orb/errors.h"
#include "testing/csr.h"
#include "transport/certificate_pending_error.h"

namespace morwick::connection {
namespace {

namespace fs = std::filesystem;

// SetUp registers this token for the account "limited", so a test that connects with it sees what
// that account may see.
constexpr char kToken[] = "fixed-access-token-0123456789";
// The short form of the zone. The client expands it, and the request body carries
// \QOR\Policy\Morwick\Issuing as PolicyDN.
constexpr char kZone[] = "Morwick\\Issuing";

class TalvexConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           base::Sprintf("talvex_connection_test_%d_%s", ::getpid(),
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    fakes::orb::Options options;
    options.state_dir = (dir_ / "state").string();
    options.accounts = {{"admin", "x", true}, {"limited", "y", false}};
    options.access_tokens = {{kToken, "limited"}, {"admin-token-0123456789", "admin"}};
    // One poll is answered as pending before the certificate is handed out, so the first
    // RetrieveCertificate fails and the second succeeds.
    options.pending_polls = 1;
    auto started = fakes::orb::Emulator::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    orb_ = std::move(*started);
    // The emulator is given the full name here, while the tests pass the short kZone. A zone with
    // no policy set is reported as not found, which the "Absent" case relies on.
    orb_->SetZonePolicy("\\QOR\\Policy\\Morwick\\Issuing", fakes::orb::OpenZonePolicy());
    transport::TalvexClientsOptions client_options;
    client_options.root_pem = orb_->RootPEM();
    auto clients = transport::NewTalvexClients("morwick/test", client_options);
    ASSERT_TRUE(clients);
    clients_ = *clients;
  }
  void TearDown() override {
    orb_.reset();
    fs::remove_all(dir_);
  }

  // Works in two stages: the source chain yields connection details, then NewClient makes the
  // client from them. A token that the server refuses therefore surfaces as the error of Connect
  // and not at the first use of the client.
  base::Result<std::shared_ptr<TalvexAuthenticatedClient>> Connect(const std::string& token) {
    // The token comes from a file step, as in an inline connection.
    const std::string path = (dir_ / "token.yaml").string();
    // Opening the file truncates it, so a second call in the same test replaces the earlier token.
    std::ofstream(path) << "token: " << token << "\n";
    config::SecretSourceStep step;
    step.file = config::SecretSourceFile{path, {"token"}};
    auto vault = transport::NewSecretStoreClient("morwick/test");
    auto builder = ChainSourceBuilder::New(*vault, clients_);
    auto details = BuildFromSecretSource(base::Context::Background(), *builder->VMSource({step}),
                                         orb_->BaseURL() + "/qorsdk/", kORBAccessToken,
                                         std::nullopt, "scope", "morwick");
    if (!details) return std::unexpected(details.error());
    return NewClient(base::Context::Background(), details->details, clients_);
  }

  // The friendly name is fixed, so in one zone these requests all concern the same object,
  // \QOR\Policy\Morwick\Issuing\intermediate-1 for kZone.
  CertificateRequest Request(const std::string& csr) {
    CertificateRequest request;
    request.csr = csr;
    request.friendly_name = "intermediate-1";
    request.custom_fields = {{"Origin", "", "morwick"}};
    request.duration = std::chrono::hours(24);
    return request;
  }

  // Takes the request by value and extends that copy. The first member of a custom field is its
  // type, which is what the refusal of "Secret" is about.
  static CertificateRequest WithField(CertificateRequest request, std::string type) {
    request.custom_fields.push_back({std::move(type), "n", "v"});
    return request;
  }

  // Lists the paths in the order of the recorded requests. Those made while connecting are
  // included, so tests look at the end of the list or for the absence of a path.
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const auto& r : orb_->Requests()) paths.push_back(r.path);
    return paths;
  }

  fs::path dir_;
  std::unique_ptr<fakes::orb::Emulator> orb_;
  transport::TalvexClients clients_;
};

TEST_F(TalvexConnectionTest, ObjectsAndCredentials) {
  // Added before the lookup, and the returned id is what DNToGUID has to report for the same name
  // in its short form.
  const std::string guid = orb_->AddGenericCredential("\\QOR\\Policy\\Morwick\\Config", "a: b\n");
  auto client = Connect(kToken);
  ASSERT_TRUE(client) << client.error().message();
  const auto ctx = base::Context::Background();

  auto object = (*client)->DNToGUID(ctx, "Morwick\\Config");
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(object->guid, guid);
  EXPECT_EQ(object->class_name, "Generic Credential");
  EXPECT_EQ(nlohmann::json::parse(orb_->Requests().back().body)["ObjectDN"],
            "\\QOR\\Policy\\Morwick\\Config");
  EXPECT_EQ(orb_->Requests().back().authorization, std::string("Bearer ") + kToken);

  auto missing = (*client)->DNToGUID(ctx, "Morwick\\Nothing");
  ASSERT_FALSE(missing);
  // This 400 is the result number of the platform, printed as "result 400" with its own name and
  // text.
  ASSERT_NE(missing.error().As<orb::ORBResultError>(), nullptr);
  EXPECT_EQ(missing.error().As<orb::ORBResultError>()->code, 400);
  EXPECT_EQ(missing.error().message(),
            "result 400: ObjectDoesNotExist, Specified object does not exist.");

  // A limited account gets the values together with result 7.
  auto credential = (*client)->RetrieveCredential(ctx, "Morwick\\Config");
  ASSERT_TRUE(credential) << credential.error().message();
  // The call succeeds although it carries an error: values and result 7 arrive together. Callers
  // have to look at the inner error as well as the outer result.
  ASSERT_TRUE(credential->error);
  EXPECT_EQ(credential->error->As<orb::ORBResultError>()->code, 7);
  EXPECT_EQ(credential->cred.friendly_name, "Generic");
  // The value stays base64 as received; the five bytes of "a: b" and its line break become these
  // eight characters.
  EXPECT_EQ(credential->cred.GetValue("Generic"), "YTogYgo=");
}

TEST_F(TalvexConnectionTest, RequestPendingThenIssuedByTheRoot) {
  auto key = testing::NewKey("P256");
  const std::string csr =
      testing::MakeCsrPem(key.get(), {.subject = {{"CN", "morwick issuer"}}, .sans = {}});
  auto client = Connect(kToken);
  ASSERT_TRUE(client) << client.error().message();
  const auto ctx = base::Context::Background();

  auto requested = (*client)->RequestCertificate(ctx, kZone, Request(csr));
  ASSERT_FALSE(requested);
  // A pending certificate is reported as an error, so the failed result above is the normal
  // outcome. Its pickup id is the full zone name, a backslash and the friendly name.
  const auto* pending = requested.error().As<transport::CertificatePendingError>();
  ASSERT_NE(pending, nullptr) << requested.error().message();
  EXPECT_EQ(pending->pickup_id, "\\QOR\\Policy\\Morwick\\Issuing\\intermediate-1");
  EXPECT_EQ(pending->status, "Requested");
  const auto paths = Paths();
  EXPECT_EQ(
      std::vector<std::string>(paths.end() - 3, paths.end()),
      (std::vector<std::string>{"/qorsdk/certificates/checkpolicy", "/qorsdk/certificates/reset",
                                "/qorsdk/certificates/request"}));
  const nlohmann::json body = nlohmann::json::parse(orb_->Requests().back().body);
  EXPECT_EQ(body["PolicyDN"], "\\QOR\\Policy\\Morwick\\Issuing");
  // The custom field goes out twice, as the Origin of the request and as the first of its
  // CA-specific attributes.
  EXPECT_EQ(body["Origin"], "morwick");
  EXPECT_EQ(body["CASpecificAttributes"][0],
            (nlohmann::json{{"Name", "Origin"}, {"Value", "morwick"}}));
  EXPECT_EQ(body["CASpecificAttributes"].size(), 5u);
  EXPECT_EQ(body["CertificateType"], "AUTO");

  // First poll of the pickup id. The status is now "Pending", where the request itself had
  // reported "Requested".
  auto waiting = (*client)->RetrieveCertificate(ctx, pending->pickup_id);
  ASSERT_FALSE(waiting);
  ASSERT_TRUE(waiting.error().Is<transport::CertificatePendingError>());
  EXPECT_EQ(waiting.error().As<transport::CertificatePendingError>()->status, "Pending");
  EXPECT_EQ(waiting.error().message(),
            "certificate \\QOR\\Policy\\Morwick\\Issuing\\intermediate-1 is not yet issued, it "
            "has status Pending");

  auto issued = (*client)->RetrieveCertificate(ctx, pending->pickup_id);
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_EQ(issued->backend, "ORB");
  EXPECT_TRUE(issued->certificate_id.empty());
  auto chain = issued->AllCertificates();
  ASSERT_TRUE(chain) << chain.error().message();
  ASSERT_EQ(chain->size(), 2u);
  // The issued certificate comes first in the chain. Its public key must be the one from the CSR,
  // which shows that the server signed this request and did not make a key of its own.
  EXPECT_EQ((*chain)[0].SubjectCommonName(), "morwick issuer");
  EXPECT_TRUE((*chain)[0].PublicKey().Equal(keys::PublicKey::Share(key.get())));

  // Trailing bytes after the last block are refused.
  IssuedCertificate padded = *issued;
  padded.raw_pem += "garbage";
  EXPECT_EQ(padded.AllCertificates().error().message(),
            "error parsing PEM: unexpected remaining bytes");

  // A second request for the same object needs no reset and is accepted.
  auto again = (*client)->RequestCertificate(ctx, kZone, Request(csr));
  EXPECT_TRUE(again.error().Is<transport::CertificatePendingError>()) << again.error().message();
}

TEST_F(TalvexConnectionTest, RefusedRequestsSendNothing) {
  // Replaces the open policy from SetUp. The locked value turns into the pattern ^Acme$, and the
  // domain into a pattern that takes example.com with any number of labels in front: x.example.com
  // fits, evil.org does not.
  orb_->SetZonePolicy("\\QOR\\Policy\\Morwick\\Issuing",
                      R"({"Subject": {"Organization": {"Locked": true, "Value": "Acme"}},
                          "WhitelistedDomains": ["example.com"]})");
  auto client = Connect(kToken);
  ASSERT_TRUE(client) << client.error().message();
  const auto ctx = base::Context::Background();
  auto key = testing::NewKey("P256");
  // Each request breaks one rule. The first has an allowed common name, so only its organization
  // can be the cause. A CSR with no organization at all is accepted, as the fitting request
  // further down shows.
  struct Case {
    CertificateRequest request;
    std::string message;
  } cases[] = {
      {Request(
           testing::MakeCsrPem(key.get(), {.subject = {{"CN", "x.example.com"}, {"O", "Other"}}})),
       "organization [Other] doesn't match regular expressions: [^Acme$]"},
      {Request(testing::MakeCsrPem(key.get(), {.subject = {{"CN", "evil.org"}}})),
       "common name evil.org is not allowed in this policy: "
       "[^([\\p{L}\\p{N}-]+\\.)*example\\.com$]"},
      {WithField(Request(testing::MakeCsrPem(key.get(), {.subject = {{"CN", "x.example.com"}}})),
                 "Secret"),
       "certificate request contains an invalid Talvex custom fields type: \"Secret\""},
      {Request(""), "CertificateRequest must contain a CSR"},
      {Request("not pem"), "failed to decode CSR: error decoding certificate request PEM block"},
  };
  for (const Case& c : cases) {
    auto result = (*client)->RequestCertificate(ctx, kZone, c.request);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
  // Reading the policy is allowed, since the checks need it. Nothing that changes the object may
  // have been sent for a refused request.
  for (const std::string& path : Paths()) {
    EXPECT_NE(path, "/qorsdk/certificates/request");
    EXPECT_NE(path, "/qorsdk/certificates/reset");
  }
  // The fitting request passes the zone's checks.
  auto fits = (*client)->RequestCertificate(
      ctx, kZone, Request(testing::MakeCsrPem(key.get(), {.subject = {{"CN", "a.example.com"}}})));
  EXPECT_TRUE(fits.error().Is<transport::CertificatePendingError>()) << fits.error().message();

  auto no_zone = (*client)->RequestCertificate(
      ctx, "Morwick\\Absent", Request(testing::MakeCsrPem(key.get(), {.subject = {{"CN", "a"}}})));
  EXPECT_TRUE(no_zone.error().Is<orb::ZoneNotFoundError>()) << no_zone.error().message();
}

TEST_F(TalvexConnectionTest, AuthenticationFailures) {
  auto refused = Connect("wrong-token-0123456789");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is<orb::AuthError>());
  // The message may end up in logs, so it must not repeat the token.
  EXPECT_EQ(refused.error().message().find("wrong-token"), std::string::npos);

  // Neither the orb nor the neb member is set, so there is nothing to connect to.
  TalvexConnectionDetails none;
  EXPECT_EQ(NewClient(base::Context::Background(), none, clients_).error().message(),
            "connection details are invalid");
  TalvexConnectionDetails http;
  http.orb = ORBConnectionDetails{"http://orb.example.com", "t"};
  auto bad_url = NewClient(base::Context::Background(), http, clients_);
  EXPECT_TRUE(bad_url.error().Is<orb::UserDataError>());
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(
      bad_url.error().message().rfind("error creating Talvex client: rokam error: your data "
                                      "contains problems: failed to normalize transport::URL: ",
                                      0),
      0u)
      << bad_url.error().message();
}

TEST(TalvexConnectionDetailsTest, FormsAndNames) {
  TalvexConnectionDetails orb;
  // Secrets are masked with one star per character, not per byte: this token has 5 characters in 7
  // bytes and prints 5 stars.
  orb.orb = ORBConnectionDetails{"https://orb", "tökén"};
  EXPECT_EQ(orb.String(), "orbConnectionDetails{transport::URL=https://orb, AccessToken=*****}");
  TalvexConnectionDetails neb;
  neb.neb = NEBConnectionDetails{"https://neb", "key", ""};
  EXPECT_EQ(neb.String(), "nebConnectionDetails{transport::URL=https://neb, APIKey=***}");

  // A name already below \QOR\Policy is kept, and another gets that prefix. "\QOR" alone is not
  // below it and so becomes \QOR\Policy\QOR. An empty name stays empty.
  struct Case {
    const char* dn;
    const char* normalized;
  } cases[] = {{"Morwick\\Config", "\\QOR\\Policy\\Morwick\\Config"},
               {"\\QOR\\Policy\\Morwick\\Config", "\\QOR\\Policy\\Morwick\\Config"},
               {"\\QOR", "\\QOR\\Policy\\QOR"},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(NormalizeDN(c.dn), c.normalized) << c.dn;
  EXPECT_EQ(orb::ORBConnector::PolicyDN("Morwick\\Issuing"), "\\QOR\\Policy\\Morwick\\Issuing");
  EXPECT_EQ(orb::ORBConnector::PolicyDN("\\QOR\\Policy\\X"), "\\QOR\\Policy\\X");

  EXPECT_EQ(orb::ORBResultError{1010}.String(),
            "result 1010: CredentialIsInRecycleBin, Credential is in the recycle bin and must be "
            "purged before reimporting.");
  // A number without a known name still gives a readable text.
  EXPECT_EQ(orb::ORBResultError{99}.String(), "unknown error code: 99");

  auto connector = orb::ORBConnector::NewConnector("https://orb.example.com:8443/qorsdk", "z",
                                                   false, std::nullopt);
  ASSERT_TRUE(connector);
  // The port is kept, the /qorsdk path is dropped and a slash ends the result.
  EXPECT_EQ(connector->BaseURL(), "https://orb.example.com:8443/");
  EXPECT_FALSE(
      orb::ORBConnector::NewConnector("http://orb.example.com/", "z", false, std::nullopt));
}

}  // namespace
}  // namespace morwick::connection
