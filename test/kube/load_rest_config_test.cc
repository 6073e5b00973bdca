// Loading Kubernetes client configurations from kubeconfig files and from a
// (fake) pod environment.
#include "kube/load_rest_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace morwick::kube {
namespace {

constexpr char kCaPem[] = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
constexpr char kCertPem[] = "-----BEGIN CERTIFICATE-----\nCLIENT\n-----END CERTIFICATE-----\n";
constexpr char kKeyPem[] = "-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n";
// base64 of the three texts above.
constexpr char kCaB64[] =
    "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCkNBCi0tLS0tRU5EIENFUlRJRklDQVRFLS0tLS0K";
constexpr char kCertB64[] =
    "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCkNMSUVOVAotLS0tLUVORCBDRVJUSUZJQ0FURS0tLS0tCg==";
constexpr char kKeyB64[] =
    "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCktFWQotLS0tLUVORCBQUklWQVRFIEtFWS0tLS0tCg==";

class KubeconfigTest : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    std::filesystem::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << content;
    return (dir_ / name).string();
  }
  std::filesystem::path dir_ = [] {
    auto dir = std::filesystem::path(testing::TempDir()) / "kube" /
               testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }();
};

std::string Kubeconfig(const std::string& cluster, const std::string& user,
                       const std::string& current = "dev") {
  return "apiVersion: v1\nkind: Config\ncurrent-context: " + current +
         "\ncontexts:\n- name: other\n  context: {cluster: nowhere, user: nobody}\n"
         "- name: dev\n  context: {cluster: dev-cluster, user: dev-user, namespace: ns}\n"
         "clusters:\n- name: dev-cluster\n  cluster:\n" +
         cluster + "users:\n- name: dev-user\n  user:\n" + user;
}

TEST_F(KubeconfigTest, InlineData) {
  const std::string path =
      Write("config", Kubeconfig(std::string("    server: https://k8s.example.com:6443\n"
                                             "    certificate-authority-data: ") +
                                     kCaB64 + "\n    tls-server-name: api.internal\n",
                                 std::string("    client-certificate-data: ") + kCertB64 +
                                     "\n    client-key-data: " + kKeyB64 +
                                     "\n    as: jane\n    as-groups: [admins, devs]\n"
                                     "    as-user-extra: {scopes: [view]}\n"));
  base::Result<RestConfig> config = LoadRestConfig(path);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->host, "https://k8s.example.com:6443");
  EXPECT_EQ(config->tls_server_name, "api.internal");
  EXPECT_EQ(config->ca_data, kCaPem);
  EXPECT_EQ(config->cert_data, kCertPem);
  EXPECT_EQ(config->key_data, kKeyPem);
  EXPECT_FALSE(config->insecure);
  EXPECT_EQ(config->impersonate.user_name, "jane");
  EXPECT_EQ(config->impersonate.groups, (std::vector<std::string>{"admins", "devs"}));
  EXPECT_EQ(config->impersonate.extra.at("scopes"), (std::vector<std::string>{"view"}));
}

TEST_F(KubeconfigTest, FileReferencesRelativeToTheKubeconfig) {
  Write("kube/pki/ca.crt", kCaPem);
  Write("kube/pki/client.crt", kCertPem);
  Write("kube/pki/client.key", kKeyPem);
  const std::string path =
      Write("kube/config",
            Kubeconfig("    server: https://10.0.0.1\n    certificate-authority: pki/ca.crt\n",
                       "    client-certificate: pki/client.crt\n    client-key: " +
                           (dir_ / "kube/pki/client.key").string() + "\n"));
  base::Result<RestConfig> config = LoadRestConfig(path);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->ca_data, kCaPem);
  EXPECT_EQ(config->cert_data, kCertPem);
  EXPECT_EQ(config->key_data, kKeyPem);
}

TEST_F(KubeconfigTest, Tokens) {
  Write("token", "file-token\n");
  base::Result<RestConfig> inline_token = LoadRestConfig(
      Write("a", Kubeconfig("    server: https://h\n    insecure-skip-tls-verify: true\n",
                            "    token: abc.def\n")));
  ASSERT_TRUE(inline_token) << inline_token.error().message();
  EXPECT_EQ(inline_token->bearer_token, "abc.def");
  EXPECT_TRUE(inline_token->insecure);

  base::Result<RestConfig> from_file =
      LoadRestConfig(Write("b", Kubeconfig("    server: https://h\n", "    tokenFile: token\n")));
  ASSERT_TRUE(from_file) << from_file.error().message();
  EXPECT_EQ(from_file->bearer_token, "file-token");
  EXPECT_EQ(from_file->bearer_token_file, (dir_ / "token").string());
}

TEST_F(KubeconfigTest, Errors) {
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    std::string content;
    std::string error;  // after "invalid kubeconfig <path>: "
  };
  for (const Case& c : {
           Case{Kubeconfig("    server: https://h\n", "    token: t\n", "nope"),
                "context \"nope\" not found"},
           Case{Kubeconfig("    server: https://h\n", "    token: t\n", "other"),
                "cluster \"nowhere\" not found"},
           Case{Kubeconfig("    server: https://h\n", "    token: t\n", "\"\""),
                "no current-context is set"},
           Case{Kubeconfig("    insecure-skip-tls-verify: true\n", ""),
                "cluster \"dev-cluster\": no server found"},
           Case{Kubeconfig("    server: https://h\n    certificate-authority-data: '%%%'\n", ""),
                "cluster \"dev-cluster\": invalid certificate-authority-data: illegal base64 data "
                "at input byte 0"},
           Case{Kubeconfig("    server: https://h\n    insecure-skip-tls-verify: true\n"
                           "    certificate-authority-data: " +
                               std::string(kCaB64) + "\n",
                           ""),
                "cluster \"dev-cluster\": specifying a root certificates file with the insecure "
                "flag is not allowed"},
           Case{Kubeconfig("    server: https://h\n", "    client-certificate: " + missing + "\n"),
                "user \"dev-user\": unable to read client-certificate: open " + missing +
                    ": no such file or directory"},
           Case{Kubeconfig("    server: https://h\n",
                           std::string("    client-certificate-data: ") + kCertB64 + "\n"),
                "user \"dev-user\": client certificate and client key must be given together"},
           Case{Kubeconfig("    server: https://h\n", "    exec: {command: /bin/true}\n"),
                "user \"dev-user\": exec credential plugins are not supported"},
           Case{"- just\n- a list\n", "not a kubeconfig document"},
       }) {
    const std::string path = Write("config", c.content);
    base::Result<RestConfig> config = LoadRestConfig(path);
    ASSERT_FALSE(config) << c.error;
    EXPECT_EQ(config.error().message(), "invalid kubeconfig \"" + path + "\": " + c.error);
  }
  base::Result<RestConfig> absent = LoadRestConfig(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "open " + missing + ": no such file or directory");
  base::Result<RestConfig> directory = LoadRestConfig(dir_.string());
  ASSERT_FALSE(directory);
  base::Result<RestConfig> garbage = LoadRestConfig(Write("garbage", "{[: \x01\xff"));
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().message().find("invalid kubeconfig"), std::string::npos);
}

TEST_F(KubeconfigTest, InCluster) {
  std::map<std::string, std::string> vars = {{"KUBERNETES_SERVICE_HOST", "fd00::1"},
                                             {"KUBERNETES_SERVICE_PORT", "443"}};
  InClusterEnvironment env{
      .getenv = [&vars](std::string_view name) { return vars[std::string(name)]; },
      .token_file = Write("sa/token", "sa-token"),
      .ca_file = Write("sa/ca.crt", kCaPem),
      .namespace_file = (dir_ / "sa/namespace").string(),
  };
  base::Result<RestConfig> config = LoadRestConfig("", Sources::kPathOrInCluster, env);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->host, "https://[fd00::1]:443");
  EXPECT_EQ(config->bearer_token, "sa-token");
  EXPECT_EQ(config->bearer_token_file, env.token_file);
  EXPECT_EQ(config->ca_data, kCaPem);

  env.token_file = (dir_ / "sa/missing").string();
  EXPECT_EQ(LoadRestConfig("", Sources::kPathOrInCluster, env).error().message(),
            "unable to read the service account token: open " + env.token_file +
                ": no such file or directory");

  vars.erase("KUBERNETES_SERVICE_PORT");
  EXPECT_EQ(LoadRestConfig("", Sources::kPathOrInCluster, env).error().message(),
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
            "KUBERNETES_SERVICE_PORT must be defined");
}

TEST_F(KubeconfigTest, RequestorNamespace) {
  const std::string cluster = "    server: https://k8s.example.com\n";
  std::map<std::string, std::string> vars;
  InClusterEnvironment env{
      .getenv = [&vars](std::string_view name) { return vars[std::string(name)]; },
      .token_file = "",
      .ca_file = "",
      .namespace_file = (dir_ / "sa/namespace").string(),
  };
  // The kubeconfig's current context, "default" when it names none.
  EXPECT_EQ(*RequestorNamespace(Write("with", Kubeconfig(cluster, "    token: t\n")),
                                Sources::kPathOrInCluster, env),
            "ns");
  EXPECT_EQ(*RequestorNamespace(Write("without", Kubeconfig(cluster, "    token: t\n", "other")),
                                Sources::kPathOrInCluster, env),
            "default");
  EXPECT_FALSE(RequestorNamespace(Write("broken", "current-context: nowhere\n"),
                                  Sources::kPathOrInCluster, env));
  // In a pod: POD_NAMESPACE, else the namespace file, else "default".
  EXPECT_EQ(*RequestorNamespace("", Sources::kPathOrInCluster, env), "default");
  Write("sa/namespace", "from-file\n");
  EXPECT_EQ(*RequestorNamespace("", Sources::kPathOrInCluster, env), "from-file");
  vars["POD_NAMESPACE"] = "from-env";
  EXPECT_EQ(*RequestorNamespace("", Sources::kPathOrInCluster, env), "from-env");
}

// Without a path, the usual rules: the files of KUBECONFIG merged (the first file that
// sets a value wins), else the home file, else in-cluster; the controllers' rule never
// looks beyond in-cluster.
TEST_F(KubeconfigTest, UsualRules) {
  const std::string home = (dir_ / "home").string();
  // a: the current context "dev" with its cluster; b: a second "dev-cluster" (ignored),
  // and the user with a token file relative to b's directory.
  const std::string a = Write("a/config",
                              "current-context: dev\ncontexts:\n- name: dev\n  context: "
                              "{cluster: dev-cluster, user: dev-user, namespace: from-a}\n"
                              "clusters:\n- name: dev-cluster\n  cluster: {server: https://a}\n");
  Write("b/token", "b-token\n");
  const std::string b = Write("b/config",
                              "clusters:\n- name: dev-cluster\n  "
                              "cluster: {server: https://b}\nusers:\n- name: dev-user\n  user: "
                              "{tokenFile: token}\n");
  Write("home/.kube/config", Kubeconfig("    server: https://home\n", "    token: home-token\n"));
  std::map<std::string, std::string> vars = {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                                             {"KUBERNETES_SERVICE_PORT", "443"}};
  const InClusterEnvironment env{
      .getenv = [&vars](std::string_view name) { return vars[std::string(name)]; },
      .token_file = Write("sa/token", "sa-token"),
      .ca_file = Write("sa/ca.crt", kCaPem),
      .namespace_file = Write("sa/namespace", "pod-ns"),
  };
  struct Case {
    std::string kubeconfig_env;
    bool home_file;
    std::string host, token, ns;
  } cases[] = {
      {a + ":" + b, true, "https://a", "b-token", "from-a"},
      {b + ":" + a, true, "https://b", "b-token", "from-a"},
      {a, true, "", "", ""},  // a alone names no user
      {(dir_ / "missing").string(), true, "https://home", "home-token", "ns"},
      {"", true, "https://home", "home-token", "ns"},
      {"", false, "https://10.0.0.1:443", "sa-token", "pod-ns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kubeconfig_env + (c.home_file ? " with home" : " without home"));
    vars["KUBECONFIG"] = c.kubeconfig_env;
    vars["HOME"] = c.home_file ? home : (dir_ / "nohome").string();
    base::Result<RestConfig> config = LoadRestConfig("", Sources::kUsualRules, env);
    base::Result<std::string> ns = RequestorNamespace("", Sources::kUsualRules, env);
    if (c.host.empty()) {
      EXPECT_FALSE(config);
      continue;
    }
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->host, c.host);
    EXPECT_EQ(config->bearer_token, c.token);
    ASSERT_TRUE(ns) << ns.error().message();
    EXPECT_EQ(*ns, c.ns);
  }
  // The controllers' rule: in-cluster whatever KUBECONFIG and the home file say.
  vars["KUBECONFIG"] = a + ":" + b;
  vars["HOME"] = home;
  EXPECT_EQ(LoadRestConfig("", Sources::kPathOrInCluster, env)->host, "https://10.0.0.1:443");
}

}  // namespace
}  // namespace morwick::kube
