// The instance-identity REST API of `morwick run` end to end, through HTTPS with curl:
// an AWS document signed by a test key whose certificate joins the regional table
// through the extra-certificates file, and Azure and Google tokens from the OIDC
// provider that the key-set settings name. Every issued chain is checked with openssl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/stack.h"
#include "fakes/iid/aws_forge.h"
#include "fakes/iid/cloud_claims.h"
#include "fakes/oidc/oidc_provider.h"
#include "pki/encode.h"
#include "pki/parse_certificate.h"

namespace morwick::e2e {
namespace {

using ::testing::EndsWith;
using Json = nlohmann::json;

constexpr char kRegion[] = "eu-test-1";  // not in the built-in table
constexpr char kAccount[] = "123456789012";
constexpr char kForgeRegion[] = "eu-test-2";

std::string Trim(const std::string& text) {
  return text.substr(0, text.find_last_not_of("\n") + 1);
}

struct Output {
  int code = -1;
  std::string text;  // standard output
};

class IidE2ETest : public KovaStack {
 protected:
  void SetUp() override {
    KovaStack::SetUp();
    auto oidc = fakes::oidc::Provider::Start({});
    ASSERT_TRUE(oidc.has_value()) << oidc.error().message();
    oidc_ = std::move(*oidc);
    auto aws = fakes::iid::AwsSigner::New();
    ASSERT_TRUE(aws.has_value()) << aws.error().message();
    aws_ = std::make_unique<fakes::iid::AwsSigner>(std::move(*aws));
    // The file trusts the library's test key in one region and the key that iid-forge
    // keeps in its directory in another.
    ASSERT_EQ(Forge("aws --dir " + dir_ + "/forge --region " + kForgeRegion).code, 0);
    Json certificates = Json::parse(aws_->CertificatesJSON(kRegion));
    certificates[kForgeRegion] = Slurp(dir_ + "/forge/aws-signer.pem");
    std::ofstream(dir_ + "/aws-certificates.json") << certificates.dump();
    port_ = FreePort();
    server_yaml_ = "identityDocument:\n  server:\n    port: " + std::to_string(port_) +
                   "\n    tls:\n      ipAddress: 127.0.0.1\n  keySources:\n"
                   "    awsCertificatesFile: " +
                   dir_ + "/aws-certificates.json\n" + "    azureJwksUrl: " + oidc_->JWKSURL() +
                   "\n" + "    googleJwksUrl: " + oidc_->JWKSURL() + "\n";
  }

  // The control plane's document allows one account, subscription and project.
  Json Document() {
    Json document = KovaStack::Document();
    document["cloudProviders"] = {
        {"aws", {{"accountIds", {kAccount}}, {"enabled", true}}},
        {"azure", {{"subscriptionIds", {"sub-1"}}, {"enabled", true}}},
        {"google", {{"projectIdentifiers", {"my-project-123"}}, {"enabled", true}}}};
    return document;
  }

  // morwick trusts the emulator (control plane) and the provider (key sets).
  std::unique_ptr<Morwick> Start() {
    StartEmulator(Document());
    trust_file_ = dir_ + "/trusted.pem";
    std::ofstream(trust_file_) << Slurp(emulator_->RootPath()) << oidc_->RootPEM();
    std::ofstream(dir_ + "/root.pem") << Slurp(emulator_->RootPath());
    return RunReady(WriteConfig());
  }

  // curl's answer to a POST of `body` on the cloud's route: the body, then a line with
  // the status.
  std::string Post(const std::string& cloud, const Json& body) {
    std::ofstream(dir_ + "/body.json") << body.dump();
    std::string output;
    keys::testing::RunCommand("curl -s -w '\\n%{http_code}' --cacert " + dir_ +
                                  "/root.pem -H 'Content-Type: application/json' -d @" + dir_ +
                                  "/body.json https://127.0.0.1:" + std::to_string(port_) +
                                  "/v1/iidcertificaterequest/" + cloud + " 2>&1",
                              &output);
    return output;
  }

  // The issued chain's first certificate's common name, after checking the chain
  // against the served one; empty on any failure (reported).
  std::string IssuedCommonName(const std::string& answer) {
    EXPECT_THAT(answer, EndsWith("\n200")) << answer << Log();
    const Json body = Json::parse(answer.substr(0, answer.rfind('\n')), nullptr, false);
    if (body.is_discarded() || !body.contains("certificateChain")) return "";
    const std::string chain = body["certificateChain"];
    EXPECT_EQ(VerifyAgainstServedChain(chain), "");
    EXPECT_THAT(body.value("privateKey", ""), ::testing::HasSubstr("PRIVATE KEY"));
    auto certificates = pki::ParseCertificatePEM(chain);
    if (!certificates || certificates->empty()) return "";
    return (*certificates)[0].SubjectCommonName();
  }

  std::string AwsDocument(const std::string& account) {
    auto signed_document =
        aws_->Sign(fakes::iid::AwsIdentityDocument(account, kRegion, "i-0abc123def4567890"));
    EXPECT_TRUE(signed_document.has_value());
    return signed_document.value_or("");
  }

  // Runs the built iid-forge with `args`; its notes on standard error go to a file.
  Output Forge(const std::string& args) {
    Output output;
    output.code = keys::testing::RunCommand(
        "{ " MORWICK_TOOLS_DIR "/iid/iid-forge " + args + " 2>>" + dir_ + "/forge.err; }",
        &output.text);
    if (output.code != 0) output.text += Slurp(dir_ + "/forge.err");
    return output;
  }

  std::unique_ptr<fakes::oidc::Provider> oidc_;
  std::unique_ptr<fakes::iid::AwsSigner> aws_;
  int port_ = 0;
};

TEST_F(IidE2ETest, EachCloudsDocumentYieldsACertificateForItsIdentity) {
  auto morwick = Start();
  ASSERT_TRUE(morwick->Running()) << Log();

  EXPECT_EQ(
      IssuedCommonName(Post("aws", {{"policyName", "web"},
                                    {"keyType", "EC_P256"},
                                    {"instanceIdentityDocumentRSA2048", AwsDocument(kAccount)}})),
      "i-0abc123def4567890");
  EXPECT_EQ(IssuedCommonName(
                Post("azure", {{"policyName", "web"},
                               {"instanceIdentityDocument",
                                *oidc_->Mint(fakes::iid::AzureClaims("sub-1", "object-7"))}})),
            "object-7");
  EXPECT_EQ(
      IssuedCommonName(Post("google", {{"policyName", "web"},
                                       {"instanceIdentityDocument",
                                        *oidc_->Mint(fakes::iid::GoogleClaims(
                                            "my-project-123", 42, "us-central1-a", "4711"))}})),
      "4711");

  // The same from documents that iid-forge made, as the README shows.
  const std::string key_file = dir_ + "/oidc-key.pem";
  std::ofstream(key_file) << *pki::EncodePrivateKey(*oidc_->CurrentKey());
  const std::string key = " --key-file " + key_file + " --key-id " + oidc_->CurrentKeyID();
  const Output aws = Forge("aws --dir " + dir_ + "/forge --region " + kForgeRegion + " --account " +
                           kAccount + " --instance-id i-forged");
  ASSERT_EQ(aws.code, 0) << aws.text;
  EXPECT_EQ(IssuedCommonName(Post(
                "aws", {{"policyName", "web"}, {"instanceIdentityDocumentRSA2048", aws.text}})),
            "i-forged");
  const Output azure = Forge("azure" + key + " --subscription sub-1 --object-id object-9");
  ASSERT_EQ(azure.code, 0) << azure.text;
  EXPECT_EQ(IssuedCommonName(Post(
                "azure", {{"policyName", "web"}, {"instanceIdentityDocument", Trim(azure.text)}})),
            "object-9");
  const Output google = Forge("google" + key + " --project my-project-123 --instance-id 815");
  ASSERT_EQ(google.code, 0) << google.text;
  EXPECT_EQ(IssuedCommonName(Post("google", {{"policyName", "web"},
                                             {"instanceIdentityDocument", Trim(google.text)}})),
            "815");

  // A document of an account that the control plane does not list is refused.
  const std::string refused = Post(
      "aws",
      {{"policyName", "web"}, {"instanceIdentityDocumentRSA2048", AwsDocument("999999999999")}});
  EXPECT_EQ(
      refused,
      R"({"error":"failed to issue certificate","error_description":"token authentication failed: not allowed to issue certificate for AWS instance identity document with accountId 999999999999"})"
      "\n\n401");

  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

}  // namespace
}  // namespace morwick::e2e
