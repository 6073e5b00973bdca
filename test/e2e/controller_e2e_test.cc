// Controller mode end to end: the built binary signs CertificateSigningRequests of the
// API-server emulator with the intermediate it obtained from the Kova emulator. Two
// replicas share the work by leader election; faults of the API server lose nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.h"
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
    config_ = WriteConfig("controller:\n  kubeconfigFile: " + dir_ +
                          "/kubeconfig\n  leaderElectionNamespace: kube-system\n"
                          "  maxCSRDuration: 86400000000000\n  kubernetes-csr:\n    signerName: " +
                          kSigner + "\n");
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

}  // namespace
}  // namespace morwick::e2e
