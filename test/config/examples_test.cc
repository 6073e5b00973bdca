// Every shipped example configuration validates. Development-mode examples are
// complete files; Talvex-mode examples are completed with the sections that the
// control plane sends, as the merge does, before the whole is validated.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "config/ca_issuer_configuration.h"
#include "config/parse.h"
#include "config/validate.h"

namespace morwick::config {
namespace {

class ExamplesTest : public testing::Test {
 protected:
  // Example paths are relative to the repository root.
  void SetUp() override { std::filesystem::current_path(MORWICK_SOURCE_DIR); }

  static Config Load(const std::string& name) {
    base::Result<Config> config = ParseConfig("deploy/examples/" + name);
    EXPECT_TRUE(config) << config.error().message();
    return config.value_or(Config{});
  }

  static std::string Validated(Config config) {
    Default(config);
    kube::InClusterEnvironment outside_cluster = kube::InClusterEnvironment::Process();
    outside_cluster.getenv = [](std::string_view) { return std::string(); };
    base::Status status = Validate(config, outside_cluster);
    return status ? "" : status.error().message();
  }

  // What a control-plane document supplies: the signer, server authentication
  // and authorization, cloud providers, TLS versions, allowed policies and policies.
  static void AddControlPlaneSettings(Config& config) {
    config.signer = Signer{.in_memory = true, .file = std::nullopt};
    if (config.server) {
      config.server->authentication = Authentication{};
      config.server->authentication->jwt = JWTCustomClaims{};
      config.server->authentication->jwt->allowed_policies = std::vector<std::string>{"web"};
      config.server->authentication->jwt->jwks =
          JWTJWKSAuthenticator{.urls = {"https://idp.example.com/keys"}};
      config.server->authorization = Authorization{};
      config.server->authorization->configuration = "edge";
      for (auto* listener : {&config.server->rest, &config.server->grpc}) {
        if (*listener && (*listener)->tls) (*listener)->tls->min_tls_version = 772;
      }
    }
    if (config.identity_document) {
      config.identity_document->cloud_providers = CloudProviders{};
      config.identity_document->cloud_providers->aws = AwsCloudProvider{};
      config.identity_document->cloud_providers->aws->account_ids = {"123456789012"};
      config.identity_document->cloud_providers->aws->allowed_policies =
          std::vector<std::string>{"web"};
    }
    Policy web;
    web.name = "web";
    web.validity_period = "P30D";
    web.key_usages = {"digitalSignature"};
    web.extended_key_usages = {"SERVER_AUTH"};
    web.key_algorithm = KeyAlgorithm{.allowed_values = {"EC_P256"}, .default_value = "EC_P256"};
    config.policies = {web};
  }
};

TEST_F(ExamplesTest, DevelopmentExamplesValidate) {
  for (const std::string name : {"dev-file-unix-socket.yaml", "controller-cert-manager.yaml"}) {
    Config config = Load(name);
    EXPECT_EQ(config.bootstrap.Mode(), "dev") << name;
    EXPECT_EQ(Validated(config), "") << name;
  }
}

TEST_F(ExamplesTest, TalvexExamplesValidateOnceCompletedByTheControlPlane) {
  for (const std::string name : {"kova-rest-grpc-tls.yaml", "orb-inline-connection.yaml",
                                 "kova-instance-identity.yaml", "orb-connection-reference.yaml"}) {
    Config config = Load(name);
    EXPECT_EQ(config.bootstrap.Mode(), "talvex") << name;
    EXPECT_TRUE(ValidateBootstrap("bootstrap", config.bootstrap).empty()) << name;
    // Nothing that the control plane owns is set locally.
    EXPECT_FALSE(config.signer) << name;
    EXPECT_TRUE(config.policies.empty()) << name;
    EXPECT_FALSE(config.server && (config.server->authentication || config.server->authorization))
        << name;
    EXPECT_FALSE(config.identity_document && config.identity_document->cloud_providers) << name;
    AddControlPlaneSettings(config);
    EXPECT_EQ(Validated(config), "") << name;
  }
}

// The platform's configuration document of the walk-through decodes as the ORB
// client decodes it, strictly.
TEST_F(ExamplesTest, RemoteDocumentExampleDecodesStrictly) {
  base::Result<std::string> text =
      base::ReadFile("deploy/examples/orb-remote-config.yaml", 1 << 20);
  ASSERT_TRUE(text) << text.error().message();
  base::Result<remote::CAIssuerConfiguration> document =
      remote::DecodeCAIssuerConfigurationYAMLStrict(*text);
  ASSERT_TRUE(document) << document.error().message();
  EXPECT_EQ(document->sub_ca_provider.orb_policy_folder_dn, "\\QOR\\Policy\\Morwick\\Issuing");
}

}  // namespace
}  // namespace morwick::config
