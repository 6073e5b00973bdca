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
#include "fakes/iid/cloud_claims.h"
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
      server_yaml_ +=
          "  " + kind + ":\n    uds:\n      socketPath: " + dir_ + "/" + kind + ".sock\n";
    }
  }

  // The default document, with the OIDC provider as the one standard-claims client.
  Json Document(const std::string& min_tls_version) {
    Json document = KovaStack::Document();
    document["clientAuthentication"] = {{"type", "JWT_STANDARD_CLAIMS"},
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
    const std::string out =
        Shell("/usr/bin/python3 " MORWICK_SOURCE_DIR
              "/test/api/grpc_client.py --proto-dir " MORWICK_SOURCE_DIR "/proto --target '" +
              target + "' " + extra);
    Json result = Json::parse(out, nullptr, false);
    EXPECT_FALSE(result.is_discarded()) << out;
    return result;
  }

  // The certificates that a TLS port serves, as PEM texts in the order sent.
  std::string ServingChain(int port) {
    const std::string out =
        Shell("timeout 10 openssl s_client -showcerts -alpn h2 -connect 127.0.0.1:" +
              std::to_string(port) + " </dev/null");
    std::string pem;
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    for (size_t at = out.find(begin); at != std::string::npos; at = out.find(begin, at + 1)) {
      const size_t stop = out.find(end, at);
      if (stop == std::string::npos) break;
      pem += out.substr(at, stop + end.size() - at) + "\n";
    }
    return pem;
  }

  // Whether openssl s_client completes a handshake with `flags`.
  bool Handshakes(int port, const std::string& flags) {
    const std::string out =
        Shell("sleep 1 | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
              " -alpn h2 " + flags);
    const size_t at = out.find("\nNew, ");
    return at != std::string::npos && out.compare(at, 12, "\nNew, (NONE)") != 0;
  }
  // The TLS 1.2 cipher suite the server chooses when the client offers `ciphers` in
  // that order; empty without a handshake.
  std::string ChosenCipher(int port, const std::string& ciphers) {
    const std::string out =
        Shell("sleep 1 | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
              " -alpn h2 -tls1_2 -cipher " + ciphers + " 2>&1");
    const std::string_view marker = "\nNew, TLSv1.2, Cipher is ";
    const size_t at = out.find(marker);
    if (at == std::string::npos) return "";
    const size_t from = at + marker.size();
    return out.substr(from, out.find('\n', from) - from);
  }

  std::unique_ptr<fakes::oidc::Provider> oidc_;
  int rest_port_ = 0, grpc_port_ = 0;
};

TEST_F(ApiE2ETest, IssuesOverEveryListenerToIndependentClients) {
  auto morwick = Start("TLS13");

  // REST over TLS with a workload's token; the serving certificate chains to the root.
  const std::string https =
      "--cacert " + dir_ + "/root.pem https://127.0.0.1:" + std::to_string(rest_port_);
  std::string answer = Curl(https, Token());
  ASSERT_THAT(answer, ::testing::EndsWith("\n200")) << answer << Log();
  EXPECT_EQ(VerifyAgainstServedChain(
                Json::parse(answer.substr(0, answer.rfind('\n')))["certificateChain"]),
            "");
  answer = Curl(https, "");
  EXPECT_THAT(answer, ::testing::EndsWith("\n401")) << answer;
  answer = Curl(https, *oidc_->Mint({{"sub", "intruder"}, {"aud", "morwick"}}));
  EXPECT_THAT(answer, ::testing::Not(::testing::EndsWith("\n200"))) << answer;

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
  ASSERT_THAT(answer, ::testing::EndsWith("\n200")) << answer;
  const Json u = Grpc("unix:" + dir_ + "/grpc.sock", "");
  ASSERT_EQ(u["ec"]["code"], 0) << u.dump() << Log();
  EXPECT_EQ(VerifyAgainstServedChain(u["ec"]["response"]["chain"]), "");
  EXPECT_EQ(u["reflection_v1"], r["reflection_v1"]);
  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

// A reload (SIGHUP, a changed configuration file, two SIGHUPs in a row) with REST, gRPC
// and the instance-identity server all on TLS: each time the process stays up, becomes
// ready with a new intermediate, serves TLS from certificates that the new intermediate
// signed, issues over every API, and keeps only the new key pair on the token.
TEST_F(ApiE2ETest, ReloadsWithEveryTCPServer) {
  const int iid_port = FreePort();
  server_yaml_ += "identityDocument:\n  server:\n    port: " + std::to_string(iid_port) +
                  "\n    tls:\n      ipAddress: 127.0.0.1\n  keySources:\n    googleJwksUrl: " +
                  oidc_->JWKSURL() + "\n";
  Json document = Document("TLS13");
  document["cloudProviders"] = {
      {"google", {{"projectIdentifiers", {"my-project-123"}}, {"enabled", true}}}};
  options_.pending_polls = 2;  // every fetch polls once: a window for a second SIGHUP
  StartEmulator(document);
  auto morwick = Start("TLS13");
  ASSERT_TRUE(morwick->Running()) << Log();

  const std::string root = "--cacert " + dir_ + "/root.pem ";
  auto issues_everywhere = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (int port : {rest_port_, grpc_port_, iid_port}) {
      EXPECT_EQ(VerifyAgainstServedChain(ServingChain(port)), "") << "port " << port;
    }
    std::string answer = Curl(root + "https://127.0.0.1:" + std::to_string(rest_port_), Token());
    ASSERT_THAT(answer, ::testing::EndsWith("\n200")) << answer << Log();
    EXPECT_EQ(VerifyAgainstServedChain(
                  Json::parse(answer.substr(0, answer.rfind('\n')))["certificateChain"]),
              "");
    const Json r = Grpc("127.0.0.1:" + std::to_string(grpc_port_),
                        "--ca " + dir_ + "/root.pem --token " + Token());
    ASSERT_EQ(r["ec"]["code"], 0) << r.dump() << Log();
    EXPECT_EQ(VerifyAgainstServedChain(r["ec"]["response"]["chain"]), "");
    std::ofstream(dir_ + "/iid.json")
        << Json{{"policyName", "web"},
                {"instanceIdentityDocument", *oidc_->Mint(fakes::iid::GoogleClaims(
                                                 "my-project-123", 42, "us-central1-a", "4711"))}}
               .dump();
    answer =
        Shell("curl -s -w '\\n%{http_code}' " + root + "-H 'Content-Type: application/json' -d @" +
              dir_ + "/iid.json https://127.0.0.1:" + std::to_string(iid_port) +
              "/v1/iidcertificaterequest/google");
    ASSERT_THAT(answer, ::testing::EndsWith("\n200")) << answer << Log();
    EXPECT_EQ(VerifyAgainstServedChain(
                  Json::parse(answer.substr(0, answer.rfind('\n')))["certificateChain"]),
              "");
    EXPECT_EQ(TokenObjects(), 2);
  };
  issues_everywhere("first start");

  // Waits for a chain other than `before` and readiness, with the process up all along.
  auto reloaded = [&](const std::vector<std::string>& before) {
    return Eventually(
        [&] {
          if (!morwick->Running()) return true;
          auto now = Chain();
          return !now.empty() && now != before && Ready();
        },
        std::chrono::seconds(60));
  };
  std::vector<std::string> chain = Chain();
  morwick->Signal(SIGHUP);
  ASSERT_TRUE(reloaded(chain)) << Log();
  ASSERT_TRUE(morwick->Running()) << Log();
  issues_everywhere("after SIGHUP");

  chain = Chain();
  WriteConfig("# changed\n");
  ASSERT_TRUE(reloaded(chain)) << Log();
  ASSERT_TRUE(morwick->Running()) << Log();
  issues_everywhere("after a changed configuration file");

  // A second SIGHUP while the first reload fetches its intermediate.
  chain = Chain();
  const size_t polls = Count("certificate is not ready yet, will retry");
  morwick->Signal(SIGHUP);
  ASSERT_TRUE(Eventually(
      [&] {
        return Count("certificate is not ready yet, will retry") > polls || !morwick->Running();
      },
      std::chrono::seconds(30)));
  morwick->Signal(SIGHUP);
  ASSERT_TRUE(reloaded(chain)) << Log();
  ASSERT_TRUE(morwick->Running()) << Log();
  issues_everywhere("after two SIGHUPs in a row");

  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
  EXPECT_EQ(TokenObjects(), 0);
}

TEST_F(ApiE2ETest, TLS12IsAcceptedWhenTheControlPlaneSaysSo) {
  auto morwick = Start("TLS12");
  for (int port : {rest_port_, grpc_port_}) {
    EXPECT_TRUE(Handshakes(port, "-tls1_2")) << port;
    EXPECT_TRUE(Handshakes(port, "-tls1_3")) << port;
    // The server chooses the TLS 1.2 cipher suite, whatever order the client prefers.
    const std::string first =
        ChosenCipher(port, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384");
    EXPECT_NE(first, "") << port;
    EXPECT_EQ(ChosenCipher(port, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"),
              first)
        << port;
  }
  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

}  // namespace
}  // namespace morwick::e2e
