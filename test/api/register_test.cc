/*
 * Checks which servers Register assembles from a configuration, without running them. Each case
 * gets a fresh manager and a factory that counts how often an authenticator is requested; after
 * Register, the error, the registered check names and that count are compared. Together they show
 * whether servers share an authenticator and whether a failure leaves anything behind.
 */
#include "api/register.h"

#include <gtest/gtest.h>

#include "api/fixture.h"

namespace morwick::api {
namespace {

using testing::RecordingManager;

// Stands in where an authenticator merely has to exist; no request is sent in this test.
class NoAuth : public auth::Authenticator {
 public:
  base::Result<auth::Authenticated> Validate(const base::Context&,
                                             const auth::AuthenticationToken&) const override {
    return base::Fail("no");
  }
};

config::ServerConfigWithUDS Tcp(std::string ip = "") {
  config::ServerConfigWithUDS server;
  server.tls = config::TLSServerSettings{{"localhost"}, std::move(ip), std::nullopt};
  return server;
}

config::ServerConfigWithUDS Unix(std::string path) {
  config::ServerConfigWithUDS server;
  server.uds = config::UDSSettings{std::move(path)};
  return server;
}

TEST(RegisterTest, AssemblesServersInOrder) {
  struct Case {
    std::string name;
    std::optional<config::Server> server;
    std::optional<config::IdentityDocument> iid;
    bool jwt_configured;
    std::string want_error;
    std::vector<std::string> want_checks;
    int want_https_calls;
  };
  config::Server both_tcp;
  both_tcp.grpc = Tcp();
  both_tcp.rest = Tcp();
  config::Server rest_unix;
  rest_unix.rest = Unix("/tmp/morwick-register.sock");
  // Only the gRPC address is bad. The REST half is valid, so the empty list of checks shows that
  // it was not added after the gRPC failure.
  config::Server bad_ip;
  bad_ip.grpc = Tcp("not-an-ip");
  bad_ip.rest = Tcp();
  config::IdentityDocument no_clouds;
  no_clouds.cloud_providers = config::CloudProviders{};
  // Copied from no_clouds because cloud_providers must already be set before its aws member can be
  // reached.
  config::IdentityDocument aws_only = no_clouds;
  aws_only.cloud_providers->aws = config::AwsCloudProvider{};
  aws_only.server = config::ServerConfig{0, config::TLSServerSettings{}};
  const std::vector<Case> cases = {
      {"both on TCP share one authenticator",
       both_tcp,
       std::nullopt,
       true,
       "",
       {"server/grpc", "server/grpc/tls", "server/rest", "server/rest/tls"},
       1},
      {"Unix socket without JWT authentication",
       rest_unix,
       std::nullopt,
       false,
       "failed to create authenticator: no authenticator defined",
       {},
       1},
      {"Unix socket with JWT authentication",
       rest_unix,
       std::nullopt,
       true,
       "",
       {"server/rest"},
       1},
      {"a failing server stops the assembly",
       bad_ip,
       std::nullopt,
       true,
       "not parsable IP: not-an-ip",
       {},
       1},
      {"cloud providers without a cloud", std::nullopt, no_clouds, true, "", {}, 0},
      {"instance identity alone builds no JWT authenticator",
       std::nullopt,
       aws_only,
       false,
       "",
       {"server/iidrest", "server/iidrest/tls"},
       0},
  };
  for (const Case& c : cases) {
    RecordingManager manager;
    int https_calls = 0;
    Options options;
    options.manager = &manager;
    options.signer = testing::NewSigner();
    options.config = c.server;
    options.iid_config = c.iid;
    options.new_https =
        [&](runtime::Interface&,
            const config::Server&) -> base::Result<std::shared_ptr<const auth::Authenticator>> {
      // Counted before the failure is returned, so the case without JWT authentication also
      // expects 1. Two TCP servers expect 1 as well, not 2, since they share the result.
      ++https_calls;
      if (!c.jwt_configured) return base::Fail("no authenticator defined");
      return std::make_shared<NoAuth>();
    };
    auto status = Register(log::Logger(), options);
    EXPECT_EQ(status ? "" : status.error().message(), c.want_error) << c.name;
    std::vector<std::string> checks;
    // Names are collected in the iteration order of manager.checks, and want_checks has to be
    // written in that order.
    for (const auto& [name, check] : manager.checks) checks.push_back(name);
    EXPECT_EQ(checks, c.want_checks) << c.name;
    EXPECT_EQ(https_calls, c.want_https_calls) << c.name;
  }
}

}  // namespace
}  // namespace morwick::api
