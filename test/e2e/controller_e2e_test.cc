// Controller mode end to end: the built binary signs CertificateSigningRequests of the
// API-server emulator with the intermediate it obtained from the Kova emulator. Two
// replicas share the work by leader election; faults of the API server lose nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "e2e/metrics_reference.h"
#include "e2e/stack.h"
#include "fakes/kube/api_server.h"
#include "kube/resource.h"
#include "testing/csr.h"

namespace morwick::e2e {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kSigner[] = "morwick.io/signer";
constexpr char kAcquired[] = "successfully acquired lease";

class ControllerE2ETest : public KovaStack {
 protected:
  void SetUp() override {
    KovaStack::SetUp();
    auto server = fakes::kube::ApiServer::Start({});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    kube_ = std::move(*server);
    ASSERT_TRUE(kube_->WriteKubeconfig(dir_ + "/kubeconfig"));
    auto key = morwick::testing::NewKey("P256");
    csr_ = morwick::testing::MakeCsrPem(key.get(), {{{"CN", "svc"}}, "DNS:svc.test"});
    Json document = Document();
    document["controllerAllowedPolicyIds"] = {"policy-web"};
    StartEmulator(document);
    server_yaml_ = "";
    config_ = WriteConfig(ControllerYaml());
  }

  std::string ControllerYaml() const {
    return "controller:\n  kubeconfigFile: " + dir_ +
           "/kubeconfig\n  leaderElectionNamespace: kube-system\n"
           "  maxCSRDuration: 86400000000000\n  kubernetes-csr:\n    signerName: " +
           kSigner + "\n";
  }

  // Creates `count` approved requests named `prefix`-0, -1, ... under the policy "web".
  void CreateApproved(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      const Json csr = {
          {"apiVersion", "certificates.k8s.io/v1"},
          {"kind", "CertificateSigningRequest"},
          {"metadata",
           {{"name", prefix + "-" + std::to_string(i)},
            {"annotations", {{"morwick.io/policy-name", "web"}}}}},
          {"spec",
           {{"signerName", kSigner},
            {"request", base::Base64Encode(csr_)},
            {"usages", {"digital signature", "server auth"}},
            {"username", "jane"}}},
          {"status", {{"conditions", {{{"type", "Approved"}, {"status", "True"}}}}}}};
      ASSERT_EQ(kube_->store().Create(kube::CertificateSigningRequestResource(), "", csr).code, 201);
    }
  }

  // The number of requests with a certificate.
  int Signed() {
    int n = 0;
    const Json list = kube_->store().List(kube::CertificateSigningRequestResource(), "", "").body;
    for (const Json& item : list["items"]) {
      if (!item.value("status", Json::object()).value("certificate", "").empty()) ++n;
    }
    return n;
  }
  std::string AnyCertificate() {
    const Json list = kube_->store().List(kube::CertificateSigningRequestResource(), "", "").body;
    auto der = base::Base64Decode(list["items"][0]["status"]["certificate"].get<std::string>());
    return der ? std::string(der->begin(), der->end()) : "";
  }
  // Status writes so far: one per signed request when each is signed once.
  int StatusWrites() {
    return kube_->Calls("PUT", "/apis/certificates.k8s.io/v1/certificatesigningrequests/");
  }
  bool AllSigned(int count, std::chrono::seconds limit) {
    return Eventually([&] { return Signed() == count; }, limit);
  }

  std::unique_ptr<fakes::kube::ApiServer> kube_;
  std::string csr_;
  std::string config_;
};

TEST_F(ControllerE2ETest, TwoReplicasSignOnceByTheLeaderAndHandOver) {
  auto first = RunReady(config_, 0);
  ASSERT_TRUE(Eventually([&] { return Count(kAcquired, 0) == 1; }, std::chrono::seconds(30)))
      << Log(0);
  auto second = RunReady(config_, 1);

  CreateApproved("a", 20);
  ASSERT_TRUE(AllSigned(20, std::chrono::seconds(60))) << Log(0);
  EXPECT_EQ(StatusWrites(), 20);
  EXPECT_EQ(Count(kAcquired, 1), 0u);
  EXPECT_EQ(VerifyAgainstServedChain(AnyCertificate()), "");

  // A leader that dies keeps its lease until it expires (15 s); then the other leads.
  first->Signal(SIGKILL);
  first->Wait();
  auto killed = Clock::now();
  ASSERT_TRUE(Eventually([&] { return Count(kAcquired, 1) == 1; }, std::chrono::seconds(30)))
      << Log(1);
  const auto after_kill = Clock::now() - killed;
  CreateApproved("b", 5);
  ASSERT_TRUE(AllSigned(25, std::chrono::seconds(60))) << Log(1);

  // A leader that stops releases its lease: the other takes over within its retry period.
  auto third = RunReady(config_, 0);
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0) << Log(1);
  const auto stopped = Clock::now();
  ASSERT_TRUE(Eventually([&] { return Count(kAcquired, 0) == 1; }, std::chrono::seconds(30)))
      << Log(0);
  const auto after_stop = Clock::now() - stopped;
  std::cout << "leader hand-over: after SIGKILL "
            << std::chrono::duration_cast<std::chrono::milliseconds>(after_kill).count()
            << " ms, after SIGTERM "
            << std::chrono::duration_cast<std::chrono::milliseconds>(after_stop).count()
            << " ms\n";
  EXPECT_LT(after_kill, std::chrono::seconds(20));
  EXPECT_LT(after_stop, std::chrono::seconds(5));
  CreateApproved("c", 5);
  ASSERT_TRUE(AllSigned(30, std::chrono::seconds(60))) << Log(0);
  EXPECT_EQ(StatusWrites(), 30);

  third->Signal(SIGTERM);
  EXPECT_EQ(third->Wait(), 0) << Log(0);
  // The killed replica's key pair stays on the token until the control plane declares
  // its intermediate inactive; the stopped ones removed theirs.
  EXPECT_EQ(TokenObjects(), 2);
}

TEST_F(ControllerE2ETest, FaultsOfTheApiServerLoseNoRequest) {
  auto morwick = RunReady(config_);
  ASSERT_TRUE(Eventually([&] { return Count(kAcquired) == 1; }, std::chrono::seconds(30)))
      << Log();

  // A burst of conflicts on status updates, a dropped watch and a restarted API server.
  // The conflicts hit the requests' status writes only: a burst on every call would
  // also fail the lease renewals, and a leader that cannot renew for 10 s rightly stops.
  kube_->FailNext(30, 409, "PUT", "/apis/certificates.k8s.io/v1/certificatesigningrequests/");
  CreateApproved("conflict", 20);
  ASSERT_TRUE(AllSigned(20, std::chrono::seconds(90))) << Log();
  EXPECT_GE(StatusWrites(), 20 + 30);  // every conflict was answered and retried
  kube_->DropWatches();
  CreateApproved("dropped", 10);
  ASSERT_TRUE(AllSigned(30, std::chrono::seconds(60))) << Log();
  ASSERT_TRUE(kube_->Restart());
  CreateApproved("restarted", 10);
  ASSERT_TRUE(AllSigned(40, std::chrono::seconds(60))) << Log();

  // A thousand approved requests at once.
  const auto created = Clock::now();
  CreateApproved("many", 1000);
  ASSERT_TRUE(AllSigned(1040, std::chrono::seconds(300))) << Signed();
  std::cout << "1000 approved requests signed in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - created).count()
            << " ms\n";
  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

// The metric names the Grafana dashboard's queries read (the panels' expressions and
// the template variables' queries).
std::set<std::string> DashboardMetricNames() {
  const Json dashboard = Json::parse(Slurp(MORWICK_SOURCE_DIR "/deploy/grafana/morwick.json"));
  std::vector<std::string> queries;
  for (const Json& panel : dashboard["panels"]) {
    for (const Json& target : panel.value("targets", Json::array())) {
      queries.push_back(target["expr"]);
    }
  }
  for (const Json& variable : dashboard["templating"]["list"]) {
    if (variable.contains("definition")) queries.push_back(variable["definition"]);
  }
  const std::regex metric(R"(\b(?:morwick|rokam_http|process)_[a-z0-9_]+\b)");
  std::set<std::string> names;
  for (const std::string& query : queries) {
    for (std::sregex_iterator it(query.begin(), query.end(), metric), end; it != end; ++it) {
      names.insert(it->str());
    }
  }
  return names;
}

// The sample names of a text exposition.
std::set<std::string> ServedNames(const std::string& exposition) {
  std::set<std::string> names;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

// A replica in controller mode that also serves REST and gRPC on Unix sockets, the
// identity-document API and ACME, after one request of each kind, a signed
// CertificateSigningRequest and a dropped watch, serves every metric the dashboard
// queries, and the metrics reference describes exactly what it serves.
TEST_F(ControllerE2ETest, ServesEveryMetricTheDashboardQueriesAsTheReferenceSays) {
  const std::set<std::string> wanted = DashboardMetricNames();
  ASSERT_GT(wanted.size(), 10u);
  // The identity-document API needs the document's cloud providers.
  Json document = Document();
  document["controllerAllowedPolicyIds"] = {"policy-web"};
  document["cloudProviders"] = {{"aws", {{"accountIds", {"123456789012"}}, {"enabled", true}}}};
  emulator_.reset();
  StartEmulator(document);
  const int iid_port = FreePort();
  const int acme_port = FreePort();
  std::ofstream(dir_ + "/eab.key") << "ZTJlLWV4dGVybmFsLWFjY291bnQta2V5LWJ5dGVz\n";
  server_yaml_ = "server:\n  rest:\n    uds:\n      socketPath: " + SocketPath() +
                 "\n  grpc:\n    uds:\n      socketPath: " + dir_ + "/grpc.sock\n" +
                 "identityDocument:\n  server:\n    port: " + std::to_string(iid_port) +
                 "\n    tls:\n      ipAddress: 127.0.0.1\n" +
                 "acme:\n  port: " + std::to_string(acme_port) +
                 "\n  tls:\n    ipAddress: 127.0.0.1\n  externalAccounts:\n  - keyID: e2e\n"
                 "    hmacKeyFile: " +
                 dir_ +
                 "/eab.key\n    allowedPolicies: [web]\n"
                 "  store:\n    sqlitePath: " +
                 dir_ + "/acme.db\n";
  auto morwick = RunReady(WriteConfig(ControllerYaml()));
  ASSERT_TRUE(Eventually([&] { return Count(kAcquired) == 1; }, std::chrono::seconds(30))) << Log();
  CreateApproved("dashboard", 1);
  ASSERT_TRUE(AllSigned(1, std::chrono::seconds(60))) << Log();
  EXPECT_EQ(IssueOverSocketAndVerify(), "") << Log();
  std::string out;
  keys::testing::RunCommand("/usr/bin/python3 " MORWICK_SOURCE_DIR
                            "/test/api/grpc_client.py --proto-dir " MORWICK_SOURCE_DIR
                            "/proto --target unix:" +
                                dir_ + "/grpc.sock 2>&1",
                            &out);
  // A forged identity document is refused, and counted.
  keys::testing::RunCommand(
      "curl -sk -H 'Content-Type: application/json' -d "
      "'{\"policyName\":\"web\",\"instanceIdentityDocumentRSA2048\":\"forged\"}' "
      "https://127.0.0.1:" +
          std::to_string(iid_port) + "/v1/iidcertificaterequest/aws 2>&1",
      &out);
  keys::testing::RunCommand(
      "curl -sk https://127.0.0.1:" + std::to_string(acme_port) + "/acme/web/directory 2>&1", &out);
  kube_->DropWatches();

  std::set<std::string> missing;
  ASSERT_TRUE(Eventually(
      [&] {
        const std::set<std::string> served = ServedNames(Metrics());
        missing.clear();
        for (const std::string& name : wanted) {
          if (!served.contains(name)) missing.insert(name);
        }
        return missing.empty();
      },
      std::chrono::seconds(30)))
      << "not served: " << ::testing::PrintToString(missing) << "\n"
      << out;

  // The metrics reference is what this replica serves.
  const std::string reference = MetricsReference(Metrics());
  if (const char* write = std::getenv("MORWICK_WRITE_METRICS_REFERENCE")) {
    std::ofstream(write) << reference;
  } else {
    EXPECT_EQ(Slurp(MORWICK_SOURCE_DIR "/docs/metrics-reference.md"), reference)
        << "regenerate: MORWICK_WRITE_METRICS_REFERENCE=$PWD/docs/metrics-reference.md "
           "build/test/e2e/e2e_test --gtest_filter='*Dashboard*'";
  }
  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

}  // namespace
}  // namespace morwick::e2e

