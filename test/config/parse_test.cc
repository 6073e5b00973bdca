// Loading configuration files, printing them back, and the files they name.
#include "config/parse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/file_paths.h"
#include "config/marshal.h"

namespace morwick::config {
namespace {

class ParseConfigTest : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string Error(const std::string& path) {
    base::Result<Config> config = ParseConfig(path);
    return config ? "" : config.error().message();
  }

  std::filesystem::path dir_ = [] {
    auto dir = std::filesystem::path(testing::TempDir()) /
               testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir);
    return dir;
  }();
};

TEST_F(ParseConfigTest, ReadFailures) {
  const std::string missing = (dir_ / "missing.yaml").string();
  EXPECT_EQ(Error(missing), "failed to read config file \"" + missing + "\": open " + missing +
                                ": no such file or directory");
  EXPECT_EQ(Error(dir_.string()), "failed to read config file \"" + dir_.string() + "\": read " +
                                      dir_.string() + ": is a directory");
  const std::string huge = Write("huge.yaml", std::string(kMaxConfigFileSize + 1, '#'));
  EXPECT_EQ(Error(huge), "failed to read config file \"" + huge + "\": read " + huge +
                             ": file is larger than 4194304 bytes");
}

TEST_F(ParseConfigTest, DecodeFailuresNameTheFile) {
  const std::string path = Write("bad.yaml", "server:\n  rest:\n    port: https\n");
  EXPECT_EQ(Error(path), "failed to unmarshal config file \"" + path +
                             "\": cannot unmarshal string into field server.rest.port of type "
                             "uint16");
}

TEST_F(ParseConfigTest, VersionAndKindAreRefused) {
  EXPECT_EQ(Error(Write("v.yaml", "apiVersion: v1\nkind: Config\nsigner: {inMemory: true}\n")),
            "config APIVersion \"v1\" is not supported, please upgrade your Morwick binary");
  EXPECT_EQ(Error(Write("k.yaml", "kind: Config\n")),
            "config Kind \"Config\" is not supported, please upgrade your Morwick binary");
  EXPECT_EQ(Error(Write("e.yaml", "apiVersion: ''\nkind:\n")), "");
}

TEST(MarshalYAMLTest, SortedKeysOmitEmptyAndNull) {
  base::Result<Config> config = UnmarshalConfig(R"(
bootstrap:
  kova:
    url: https://kova.example.com
    csr: {instanceNaming: "edge: 1"}
    auth: {privateKeyFile: /etc/morwick/key.pem}
controller:
  leaderElectionNamespace: cert-manager
  maxCSRDuration: 86400000000000
  cert-manager: {groupName: example.com}
  allowedPolicies: []
server:
  rest:
    port: 8443
    tls: {dnsNames: [a.example.com, "123"], minTlsVersion: 772}
policies:
- name: web
  validityPeriod: P10D
  keyUsages: [digitalSignature]
  sans:
    dnsNames: {type: OPTIONAL, maxOccurrences: 3}
)");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(MarshalYAML(*config), R"(bootstrap:
  kova:
    auth:
      clientID: 00000000-0000-0000-0000-000000000000
      privateKeyFile: /etc/morwick/key.pem
    csr:
      instanceNaming: "edge: 1"
    pkcs11: null
    url: https://kova.example.com
controller:
  allowedPolicies: []
  cert-manager:
    caFile: ""
    caRootChainPopulation: null
    checkApproval: null
    groupName: example.com
  leaderElectionNamespace: cert-manager
  maxCSRDuration: 86400000000000
policies:
- extendedKeyUsages: []
  id: ""
  keyAlgorithm: null
  keyUsages:
  - digitalSignature
  name: web
  sans:
    dnsNames:
      maxOccurrences: 3
      type: OPTIONAL
  validityPeriod: P10D
server:
  authentication: null
  authorization: null
  grpc: null
  rest:
    port: 8443
    tls:
      dnsNames:
      - a.example.com
      - "123"
      minTlsVersion: 772
    uds: null
signer: null
)");
  EXPECT_EQ(MarshalYAML(Config{}), "bootstrap: {}\nsigner: null\n");
}

TEST(MarshalYAMLTest, OutputReadsBackToTheSameConfiguration) {
  base::Result<Config> config =
      ParseConfig(std::string(MORWICK_SOURCE_DIR) + "/deploy/examples/dev-file-unix-socket.yaml");
  ASSERT_TRUE(config) << config.error().message();
  const std::string text = MarshalYAML(*config);
  base::Result<Config> again = UnmarshalConfig(text);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(MarshalYAML(*again), text);
}

TEST(FilePathsInTest, ListsEveryNamedFileSorted) {
  base::Result<Config> config = UnmarshalConfig(R"(
bootstrap:
  file: {certificateFile: /b/cert.pem, privateKeyFile: /b/key.pem}
  kova: {auth: {privateKeyFile: /k/auth.pem}}
signer:
  file: {certificateFile: /b/cert.pem, privateKeyFile: /b/key.pem}
controller:
  kubeconfigFile: /kube/config
  cert-manager: {caFile: /ca.pem}
server:
  authentication: {jwt: {static: {publicKeyFile: /jwt.pem}}}
identityDocument:
  keySources: {awsCertificatesFile: /aws.json, azureJwksUrl: "https://keys.test/azure"}
)");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(FilePathsIn(*config),
            (std::vector<std::string>{"/aws.json", "/b/cert.pem", "/b/cert.pem", "/b/key.pem",
                                      "/b/key.pem", "/ca.pem", "/jwt.pem", "/k/auth.pem",
                                      "/kube/config"}));
  EXPECT_EQ(config->identity_document->key_sources->azure_jwks_url, "https://keys.test/azure");
  EXPECT_TRUE(FilePathsIn(Config{}).empty());
}

}  // namespace
}  // namespace morwick::config
