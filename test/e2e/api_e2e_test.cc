// The client-facing APIs of `morwick run` end to end, with independent clients: curl
// for REST over TLS and the Unix socket, Python grpcio for gRPC over TLS and the
// socket, openssl s_client for the TLS versions, openssl verify for every chain. The
// workloads' tokens come from the OIDC provider that the control plane's document
// names as a client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/stack.h"
#include "fakes/oidc/oidc_provider.h"

namespace morwick::e2e {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

class ApiE2ETest : public KovaStack {
 protected:
  void SetUp() override {
    KovaStack::SetUp();
    auto oidc = fakes::oidc::Provider::Start({});
    ASSERT_TRUE(oidc.has_value()) << oidc.error().message();
    oidc_ = std::move(*oidc);
    rest_port_ = FreePort();
    grpc_port_ = FreePort();
    UseTCP();
  }

  // Both servers on TCP with TLS, or both on Unix sockets.
  void UseTCP() {
    server_yaml_ = "server:\n";
    for (const auto& [kind, port] : {std::pair{"rest", rest_port_}, {"grpc", grpc_port_}}) {
      server_yaml_ += std::string("  ") + kind + ":\n    port: " + std::to_string(port) +
                      "\n    tls:\n      ipAddress: 127.0.0.1\n";
    }
  }
  void UseUnixSockets() {
    server_yaml_ = "server:\n";
    for (const std::string kind : {"rest", "grpc"}) {
      server_yaml_ += "  " + kind + ":\n    uds:\n      socketPath: " + dir_ + "/" + kind + ".sock\n";
    }
  }

  // The default document, with the OIDC provider as the one standard-claims client.
  Json Document(const std::string& min_tls_version) {
    Json document = KovaStack::Document();
    document["clientAuthentication"] = {
        {"type", "JWT_STANDARD_CLAIMS"},
        {"audience", "morwick"},
        {"clients",
         {{{"name", "workloads"},
           {"issuer", oidc_->Issuer()},
           {"jwksUri", oidc_->JWKSURL()},
           {"subjects", {"workload"}},
           {"allowedPolicyIds", {"policy-web"}}}}}};
    document["minTlsVersion"] = min_tls_version;
    return document;
  }

  // Starts the emulator (unless running) and morwick, trusting both the emulator's and
  // the provider's roots.
  std::unique_ptr<Morwick> Start(const std::string& min_tls_version) {
    if (!emulator_) StartEmulator(Document(min_tls_version));
    trust_file_ = dir_ + "/trusted.pem";
    std::ofstream(trust_file_) << Slurp(emulator_->RootPath()) << oidc_->RootPEM();
    std::ofstream(dir_ + "/root.pem") << Slurp(emulator_->RootPath());
    return RunReady(WriteConfig());
  }

  std::string Shell(const std::string& command) {
    std::string output;
    keys::testing::RunCommand(command + " 2>&1", &output);
    return output;
  }

  std::string Token() { return *oidc_->Mint({{"sub", "workload"}, {"aud", "morwick"}}); }

  // curl's answer: the body, then a line with the status.
  std::string Curl(const std::string& where, const std::string& token) {
    const std::string auth = token.empty() ? "" : " -H 'Authorization: Bearer " + token + "'";
    return Shell("curl -s -w '\\n%{http_code}' -H 'Content-Type: application/json'" + auth +
                 " -d '{\"policyName\":\"web\",\"subject\":{\"commonName\":\"curl.local\"}}' " +
                 where + "/v1/certificaterequest");
  }

  Json Grpc(const std::string& target, const std::string& extra) {
    const std::string out = Shell("/usr/bin/python3 " MORWICK_SOURCE_DIR
                                  "/test/api/grpc_client.py --proto-dir " MORWICK_SOURCE_DIR
                                  "/proto --target '" +
                                  target + "' " + extra);
    Json result = Json::parse(out, nullptr, false);
    EXPECT_FALSE(result.is_discarded()) << out;
    return result;
  }

  // Whether openssl s_client completes a handshake with `flags`.
  bool Handshakes(int port, const std::string& flags) {
    const std::string out = Shell("sleep 1 | timeout 10 openssl s_client -connect 127.0.0.1:" +
                                  std::to_string(port) + " -alpn h2 " + flags);
    const size_t at = out.find("\nNew, ");
    return at != std::string::npos && out.compare(at, 12, "\nNew, (NONE)") != 0;
  }

  std::unique_ptr<fakes::oidc::Provider> oidc_;
  int rest_port_ = 0, grpc_port_ = 0;
};

TEST_F(ApiE2ETest, IssuesOverEveryListenerToIndependentClients) {
  auto morwick = Start("TLS13");

  // REST over TLS with a workload's token; the serving certificate chains to the root.
  const std::string https = "--cacert " + dir_ + "/root.pem https://127.0.0.1:" +
                            std::to_string(rest_port_);
  std::string answer = Curl(https, Token());
  ASSERT_THAT(answer, testing::EndsWith("\n200")) << answer << Log();
  EXPECT_EQ(VerifyAgainstServedChain(
                Json::parse(answer.substr(0, answer.rfind('\n')))["certificateChain"]),
            "");
  answer = Curl(https, "");
  EXPECT_THAT(answer, testing::EndsWith("\n401")) << answer;
  answer = Curl(https, *oidc_->Mint({{"sub", "intruder"}, {"aud", "morwick"}}));
  EXPECT_THAT(answer, testing::Not(testing::EndsWith("\n200"))) << answer;

  // gRPC over TLS with the token.
  const Json r = Grpc("127.0.0.1:" + std::to_string(grpc_port_),
                      "--ca " + dir_ + "/root.pem --token " + Token());
  ASSERT_EQ(r["ec"]["code"], 0) << r.dump() << Log();
  EXPECT_EQ(VerifyAgainstServedChain(r["ec"]["response"]["chain"]), "");
  EXPECT_EQ(r["no_authorization"]["code"], 16) << r.dump();  // UNAUTHENTICATED
  EXPECT_THAT(r["reflection_v1"]["services"].dump(),
              HasSubstr("certificates.service.v1alpha1.CertificateSigningRequestService"));
  EXPECT_EQ(r["reflection_v1"], r["reflection_v1alpha"]);

  // TLS 1.3 only, on REST and gRPC alike.
  for (int port : {rest_port_, grpc_port_}) {
    EXPECT_TRUE(Handshakes(port, "-tls1_3")) << port;
    EXPECT_FALSE(Handshakes(port, "-tls1_2")) << port;
  }
  morwick->Signal(SIGTERM);
  ASSERT_EQ(morwick->Wait(), 0) << Log();

  // The same over Unix sockets, where the socket's policies apply without a token.
  UseUnixSockets();
  morwick = Start("TLS13");
  answer = Curl("--unix-socket " + dir_ + "/rest.sock http://localhost", "");
  ASSERT_THAT(answer, testing::EndsWith("\n200")) << answer;
  const Json u = Grpc("unix:" + dir_ + "/grpc.sock", "");
  ASSERT_EQ(u["ec"]["code"], 0) << u.dump() << Log();
  EXPECT_EQ(VerifyAgainstServedChain(u["ec"]["response"]["chain"]), "");
  EXPECT_EQ(u["reflection_v1"], r["reflection_v1"]);
  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

TEST_F(ApiE2ETest, TLS12IsAcceptedWhenTheControlPlaneSaysSo) {
  auto morwick = Start("TLS12");
  for (int port : {rest_port_, grpc_port_}) {
    EXPECT_TRUE(Handshakes(port, "-tls1_2")) << port;
    EXPECT_TRUE(Handshakes(port, "-tls1_3")) << port;
  }
  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

}  // namespace
}  // namespace morwick::e2e
