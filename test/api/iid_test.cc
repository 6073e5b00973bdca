/*
 * Runs the instance identity REST server against faked AWS, Azure and Google identities and checks
 * what curl gets back. Start builds the options for the chosen clouds, lets Register fill the
 * recording manager, and then hands that manager to Running, whose port Post needs. AWS documents
 * are signed by one forge shared across the process, while Azure and Google tokens come from the
 * OIDC provider that Start creates, so they can be minted only after Start. Issued certificates
 * are examined with openssl; refusals are compared by status, JSON answer and the change in a
 * request counter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/fixture.h"
#include "api/iid_server.h"
#include "api/issuing.h"
#include "api/servers.h"
#include "fakes/iid/aws_forge.h"
#include "fakes/iid/cloud_claims.h"
#include "fakes/oidc/oidc_provider.h"
#include "testing/metric_value.h"

namespace morwick::api::iid {
namespace {

using fakes::iid::AwsIdentityDocument;
using fakes::iid::AwsSigner;
using testing::CurlPost;
using testing::CurlResult;
using ::testing::HasSubstr;
using testing::RecordingManager;
using testing::Running;
using testing::Shell;
using testing::TempFile;
using Json = nlohmann::json;

constexpr char kAccount[] = "123456789012";
constexpr char kRegion[] = "test-east-1";

// One signer serves the whole process, because the fixture's certificates file and the signatures
// on the documents have to come from the same forge. It is created on first use and not destroyed,
// which keeps it out of static destruction order.
const AwsSigner& Signer() {
  static const AwsSigner* signer = new AwsSigner(AwsSigner::New().value());
  return *signer;
}

// The default instance is the one the issuing test expects as common name. The region is fixed to
// kRegion, for which the fixture's certificates file is made, so a document for another region has
// to be signed through Signer() directly.
std::string AwsDocument(const std::string& account, const std::string& instance = "i-0abc") {
  return Signer().Sign(AwsIdentityDocument(account, kRegion, instance)).value();
}

// The counter outlives a single test, so callers compare its value before and after a request
// instead of expecting an absolute number.
double Counted(const std::string& method, const std::string& success) {
  // The full qualification is needed because a plain testing would name morwick::api::testing
  // inside this namespace.
  return morwick::testing::MetricValue("morwick_iid_rest_requests_total",
                                       {{"method", method}, {"success", success}});
}

// The server with the given clouds; AWS knows the forge's certificate through the
// extra-certificates file, Azure and Google fetch the OIDC emulator's key set.
class IidServerTest : public ::testing::Test {
 protected:
  // Must run before Post, which reads the port from running_, and before a token is minted with
  // provider_. A cloud whose flag is false stays unset in the configuration, and its route then
  // answers that the method is not enabled.
  void Start(bool aws, bool google, bool azure) {
    auto p = fakes::oidc::Provider::Start({});
    ASSERT_TRUE(p) << p.error().message();
    provider_ = std::move(*p);

    Options options;
    options.manager = &manager_;
    options.tls_signer = issuing_.signer;
    options.new_issuer = issuing_.new_issuer();
    options.config.server =
        config::ServerConfig{0, config::TLSServerSettings{{"localhost"}, "", {}}};
    options.config.key_sources = config::CloudKeySources{};
    options.config.key_sources->aws_certificates_file = config::File{certificates_.path()};
    options.config.cloud_providers = config::CloudProviders{};
    config::CloudProviders& clouds = *options.config.cloud_providers;
    // Names of the checks handed to Running. Google and Azure add one each and AWS adds none, so
    // Start(true, true, true) ends with four names and Start(true, false, false) with these two.
    std::vector<std::string> checks = {"server/iidrest", "server/iidrest/tls"};
    if (aws) {
      clouds.aws = config::AwsCloudProvider{};
      clouds.aws->account_ids = {kAccount};
      // The issuer also knows the policy "locked", but it is missing from this list, and that is
      // what the 403 case relies on. Google and Azure set no such list here.
      clouds.aws->allowed_policies = std::vector<std::string>{"web"};
    }
    if (google) {
      clouds.google = config::GoogleCloudProvider{};
      clouds.google->project_identifiers = {"my-project-123"};
      // Google and Azure are pointed at the key set of the same emulator, so provider_ can mint
      // tokens for either cloud.
      options.google_key_set = {provider_->JWKSURL(), provider_->NewClient()};
      checks.push_back("authentication/google");
    }
    if (azure) {
      clouds.azure = config::AzureCloudProvider{};
      clouds.azure->subscription_ids = {"S1"};
      options.azure_key_set = {provider_->JWKSURL(), provider_->NewClient()};
      checks.push_back("authentication/azure");
    }
    // Register puts the server and its checks into manager_, so it has to come before Running is
    // built on that manager.
    ASSERT_TRUE(Register(log::Logger(), options));
    running_.emplace(manager_, checks);
  }

  CurlResult Post(const std::string& cloud, const std::string& body,
                  const std::string& content_type = "application/json") {
    const std::string port = std::to_string(running_->port());
    return CurlPost("https://localhost:" + port + "/v1/iidcertificaterequest/" + cloud,
                    "--cacert " + ca_.path() + " --resolve localhost:" + port + ":127.0.0.1", body,
                    {"Content-Type: " + content_type});
  }

  // Expects 200 and returns the subject line of the issued certificate, after checking
  // that the chain verifies and the key matches it.
  std::string Issued(const CurlResult& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    // A refusal has no chain or key to parse, so the helper stops here; the caller's checks on the
    // returned text then fail as well.
    if (r.status != 200) return "";
    const Json body = r.json();
    TempFile chain(body["certificateChain"].get<std::string>());
    TempFile key(body["privateKey"].get<std::string>());
    EXPECT_THAT(Shell("openssl verify -CAfile " + ca_.path() + " " + chain.path() + " 2>&1"),
                HasSubstr(": OK"));
    // Both commands print a public key in PEM form, so equal output ties the private key to the
    // certificate. openssl x509 reads the first certificate of the file, which makes this a check
    // of the leaf.
    EXPECT_EQ(Shell("openssl pkey -in " + key.path() + " -pubout 2>&1"),
              Shell("openssl x509 -in " + chain.path() + " -noout -pubkey 2>&1"));
    return Shell("openssl x509 -in " + chain.path() + " -noout -subject -text 2>&1");
  }

  TempFile ca_{testing::TestCAPem()};
  TempFile certificates_{Signer().CertificatesJSON(kRegion)};
  std::unique_ptr<fakes::oidc::Provider> provider_;
  testing::Issuing issuing_;
  RecordingManager manager_;
  // Keep this member last: members are destroyed in reverse order, so the running server goes
  // before the manager, the issuing set-up, the key provider and the temporary files.
  std::optional<Running> running_;
};

TEST_F(IidServerTest, IssuesForEachCloudWithTheIdentityAsCommonName) {
  Start(true, true, true);
  const double before = Counted("AwsIidCertificateRequest", "1");
  std::string text =
      Issued(Post("aws", Json{{"instanceIdentityDocumentRSA2048", AwsDocument(kAccount)},
                              {"policyName", "web"},
                              {"keyType", "EC_P256"},
                              {"validityPeriod", " "}}
                             .dump()));
  // The request names no subject, so this name can come only from the identity document, where it
  // is the default instance of AwsDocument.
  EXPECT_THAT(text, HasSubstr("subject=CN = i-0abc"));
  EXPECT_THAT(text, HasSubstr("NIST CURVE: P-256"));
  EXPECT_EQ(Counted("AwsIidCertificateRequest", "1"), before + 1);

  // S1 is the subscription listed in Start; the second argument is what must come back as common
  // name.
  const std::string azure_token =
      provider_->Mint(fakes::iid::AzureClaims("S1", "0b1e-oid")).value();
  text = Issued(Post("azure", Json{{"instanceIdentityDocument", azure_token},
                                   {"policyName", "web"},
                                   {"keyType", "RSA_2048"}}
                                  .dump()));
  EXPECT_THAT(text, HasSubstr("subject=CN = 0b1e-oid"));
  EXPECT_THAT(text, HasSubstr("(2048 bit)"));

  // The project matches the identifier listed in Start, and the last argument, 5551234, must
  // become the common name.
  const std::string google_token =
      provider_->Mint(fakes::iid::GoogleClaims("my-project-123", 42, "us-central1-a", "5551234"))
          .value();
  text = Issued(Post(
      "google", Json{{"instanceIdentityDocument", google_token}, {"policyName", "web"}}.dump()));
  EXPECT_THAT(text, HasSubstr("subject=CN = 5551234"));
  // One entry for each of the three certificates, which shows that every cloud's request reached
  // the issuer as REST over TCP.
  EXPECT_EQ(issuing_.interfaces(), (std::vector<std::string>{"rest:tcp", "rest:tcp", "rest:tcp"}));
}

TEST_F(IidServerTest, AnswersEveryRefusal) {
  Start(true, true, true);
  // The token is properly signed by the provider, so the project is the reason for the refusal:
  // the list in Start holds just my-project-123.
  const std::string google_token =
      provider_->Mint(fakes::iid::GoogleClaims("other-project", 7, "us-central1-a", "1")).value();
  struct Case {
    std::string name;
    std::string cloud;
    std::string body;
    std::string content_type;
    int status;
    Json answer;  // the whole body, or just its "error" with `description` below
    std::string description;
  };
  const std::string decoder_type =
      "Unmarshal type error: expected=string, got=number, field=instanceIdentityDocumentRSA2048";
  const std::vector<Case> cases = {
      {"policy reported first", "aws", R"({"policyName":"","instanceIdentityDocumentRSA2048":""})",
       "application/json", 400, Json{{"error", "no policy name specified"}}, ""},
      {"no AWS document", "aws", R"({"policyName":"web"})", "application/json", 400,
       Json{{"error", "no instanceIdentityDocumentRSA2048 specified"}}, ""},
      {"no Azure document", "azure",
       R"({"policyName":"web","instanceIdentityDocumentRSA2048":"x"})", "application/json", 400,
       Json{{"error", "no instanceIdentityDocument specified"}}, ""},
      {"no Google document", "google", R"({"policyName":"web"})", "application/json", 400,
       Json{{"error", "no instanceIdentityDocument specified"}}, ""},
      {"malformed JSON", "aws", "{", "application/json", 400, Json(), "Syntax error"},
      {"wrong type", "aws", R"({"instanceIdentityDocumentRSA2048":5})", "application/json", 400,
       Json(), decoder_type},
      {"not JSON", "aws", "x", "text/plain", 415, Json{{"message", "Unsupported Media Type"}}, ""},
      {"account not listed", "aws",
       Json{{"instanceIdentityDocumentRSA2048", AwsDocument("999999999999")}, {"policyName", "web"}}
           .dump(),
       "application/json", 401, Json{{"error", "failed to issue certificate"}},
       "not allowed to issue certificate for AWS instance identity document with accountId "
       "999999999999"},
      {"unsupported region", "aws",
       Json{{"instanceIdentityDocumentRSA2048",
             Signer().Sign(AwsIdentityDocument(kAccount, "xx-test-1", "i-1")).value()},
            {"policyName", "web"}}
           .dump(),
       "application/json", 401, Json{{"error", "failed to issue certificate"}},
       "client request rejected: unsupported region: xx-test-1"},
      {"policy not allowed", "aws",
       Json{{"instanceIdentityDocumentRSA2048", AwsDocument(kAccount)}, {"policyName", "locked"}}
           .dump(),
       "application/json", 403, Json{{"error", "failed to issue certificate"}},
       "not allowed to use policy named \"locked\""},
      {"unknown key type", "aws",
       Json{{"instanceIdentityDocumentRSA2048", AwsDocument(kAccount)},
            {"policyName", "web"},
            {"keyType", "DSA"}}
           .dump(),
       "application/json", 400, Json{{"error", "failed to issue certificate"}}, ""},
      {"Azure signature", "azure",
       Json{{"instanceIdentityDocument", "a.b.c"}, {"policyName", "web"}}.dump(),
       "application/json", 401, Json{{"error", "failed to issue certificate"}}, "malformed jwt"},
      {"Google project", "google",
       Json{{"instanceIdentityDocument", google_token}, {"policyName", "web"}}.dump(),
       "application/json", 401, Json{{"error", "failed to issue certificate"}},
       "not allowed to issue certificate for Google Cloud identity token with project id "
       "other-project and project number 7"},
  };
  for (const Case& c : cases) {
    const double counted = Counted("AwsIidCertificateRequest", "0");
    CurlResult r = Post(c.cloud, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const Json answer = r.json();
    // A null answer marks the decoder errors, which arrive under "message" and are matched by a
    // part of their text.
    if (c.answer.is_null()) {
      EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr(c.description)) << c.name;
    } else if (c.answer.contains("error")) {
      EXPECT_EQ(answer["error"], c.answer["error"]) << c.name;
      // Refusals from the issuer carry an error_description beside the error, so the whole body
      // cannot be compared with c.answer; the description is matched in part instead.
      if (c.answer["error"] == "failed to issue certificate") {
        EXPECT_THAT(answer["error_description"].get<std::string>(), HasSubstr(c.description))
            << c.name;
      } else {
        EXPECT_EQ(answer, c.answer) << c.name;
      }
    } else {
      EXPECT_EQ(answer, c.answer) << c.name;
    }
    // Only requests that reach the issuer are counted.
    if (c.cloud == "aws") {
      // If the counter stands at 5, the text/plain case must leave it at 5, because its answer has
      // no "error" of the issuer, and the unlisted account after it must raise it to 6.
      EXPECT_EQ(Counted("AwsIidCertificateRequest", "0"),
                counted + (c.answer.is_object() &&
                                   c.answer.value("error", "") == "failed to issue certificate"
                               ? 1
                               : 0))
          << c.name;
    }
  }
}

TEST_F(IidServerTest, CloudsNotConfiguredAreRefusedBeforeTheBodyIsRead) {
  Start(true, false, false);
  for (const std::string cloud : {"azure", "google"}) {
    // With AWS enabled, text/plain gets 415 and a malformed body gets a syntax error. Sending both
    // faults here and still getting the configuration error shows that this check comes first.
    CurlResult r = Post(cloud, "not even JSON", "text/plain");
    EXPECT_EQ(r.status, 400) << cloud;
    EXPECT_EQ(r.json(), (Json{{"error", "method not enabled by configuration"}})) << cloud;
  }
  EXPECT_FALSE(manager_.checks.contains("authentication/azure"));
  // The extra path segment must not be taken as part of the aws route, although that cloud is
  // enabled.
  CurlResult r = Post("aws/x", "{}");
  EXPECT_EQ(r.status, 404);
}

}  // namespace
}  // namespace morwick::api::iid
