// Setting up controller mode: configuration sources and failures.
#include "controller/register.h"

#include <gtest/gtest.h>

#include "runtime/manager.h"
#include "signer/inmemory.h"

namespace morwick::controller {
namespace {

// Calls Register three times on one config that is filled in step by step, so that each call gets
// past the previous error and stops at a later one: no cluster access, then no provider, then an
// unreadable CA bundle. The order matters because each step keeps the earlier settings.
TEST(RegisterTest, Failures) {
  auto runtime = runtime::New(log::Logger(), 0);
  auto signer = signer::InMemorySigner::New(log::Logger(), *runtime).value();
  // Every variable reads as empty and no path exists, so the result does not depend on whether the
  // test itself runs inside a cluster.
  kube::InClusterEnvironment no_cluster{[](std::string_view) { return std::string(); },
                                        "/nonexistent/token", "/nonexistent/ca.crt",
                                        "/nonexistent/namespace"};
  config::Controller c;
  c.leader_election_namespace = "ns";
  base::Status s = Register(log::Logger(), *runtime, signer, nullptr, c, nullptr, no_cluster);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with(
      "failed to build Kubernetes rest config from kubeconfig \"\": "))
      << s.error().message();

  const std::string kubeconfig = ::testing::TempDir() + "/register.kubeconfig";
  FILE* f = std::fopen(kubeconfig.c_str(), "w");
  std::fputs(
      "apiVersion: v1\nkind: Config\ncurrent-context: c\ncontexts:\n- name: c\n  context: "
      "{cluster: c, user: u}\n"
      "clusters:\n- name: c\n  cluster: {server: 'https://127.0.0.1:1'}\nusers:\n- name: u\n  "
      "user: {token: t}\n",
      f);
  // Closing flushes the buffered text, which must be on disk before Register reads the file.
  std::fclose(f);
  c.kubeconfig_file.path = kubeconfig;
  s = Register(log::Logger(), *runtime, signer, nullptr, c, nullptr, no_cluster);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no controller providers defined");

  // Defining this provider satisfies the previous check; its missing bundle file then causes the
  // error.
  c.cert_manager = config::ControllerCertManager{"g", {"/nonexistent/ca.pem"}, {}, {}};
  s = Register(log::Logger(), *runtime, signer, nullptr, c, nullptr, no_cluster);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to read CA bundle: ")) << s.error().message();
}

}  // namespace
}  // namespace morwick::controller
