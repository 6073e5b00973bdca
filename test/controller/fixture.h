// A controller under test: the API-server emulator, the real issuer with an
// in-memory signer holding the test CA, and a framework manager running the
// controller against the emulator.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "auth/empty_token.h"
#include "base/base64.h"
#include "config/config.h"
#include "fakes/kube/api_server.h"
#include "issuer/issuer.h"
#include "kube/manager.h"
#include "pki/parse_certificate.h"
#include "pki/parse_key.h"
#include "policy/enforcer.h"
#include "runtime/manager.h"
#include "signer/inmemory.h"
#include "testing/csr.h"

namespace morwick::controller {

// The directory comes from a macro set by the build. A file that cannot be opened gives an empty
// string and no error, so a wrong name shows up later, for example when the PEM is parsed.
inline std::string Testdata(const std::string& name) {
  std::ifstream in(std::string(MORWICK_SOURCE_DIR) + "/test/issuer/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tries up to 1500 times with 10 ms in between, about 15 seconds plus the time spent in the
// condition. The first try comes before any sleep, so a condition that already holds costs
// nothing. A timeout returns false, which the caller has to assert.
inline bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One policy, "web": DNS names under .test, P256 keys, server and client auth.
inline std::vector<config::Policy> Policies() {
  config::Policy web;
  web.name = "web";
  web.validity_period = "P30D";
  web.key_usages = {"digitalSignature", "keyEncipherment"};
  web.extended_key_usages = {"SERVER_AUTH", "CLIENT_AUTH"};
  web.key_algorithm = config::KeyAlgorithm{{"EC_P256", "RSA_2048"}, "EC_P256"};
  web.subject = config::SubjectAttributes{};
  web.subject->common_name = config::Property{"OPTIONAL", {}, {}, 0, 1};
  web.sans = config::Sans{};
  // Between 1 and 4 names are needed and each must match to its end: svc.test fits, svc.test.com
  // does not.
  web.sans->dns_names = config::Property{"REQUIRED", {"^[a-z0-9.-]+\\.test$"}, {}, 1, 4};
  // Has the same rules under another name, so a refusal for "other" can only come from the list of
  // allowed policies.
  config::Policy other = web;
  other.name = "other";
  return {web, other};
}

// Makes a new key on each call and drops it on return, so only the CSR remains. The default name
// fits the pattern of the "web" policy.
inline std::string NewCsr(const std::string& dns = "svc.test") {
  auto key = testing::NewKey("P256");
  return testing::MakeCsrPem(key.get(), {{{"CN", "svc"}}, "DNS:" + dns});
}

class ControllerFixture : public ::testing::Test {
 protected:
  // Starts the emulator and a manager whose controller `register_fn` adds.
  void Start(const config::Controller& controller, bool with_bundle,
             const std::function<base::Status(const log::Logger&, kube::Manager&,
                                              std::shared_ptr<const issuer::Interface>,
                                              const config::Controller&)>& register_fn) {
    server_ = std::move(fakes::kube::ApiServer::Start({}).value());
    config_.host = server_->url();
    config_.ca_data = server_->ca_pem();
    config_.bearer_token = server_->token();
    client_ = kube::Client::New(config_).value();

    runtime_ = runtime::New(log::Logger(), 0);
    signer_ = signer::InMemorySigner::New(log::Logger(), *runtime_).value();
    // Stored before the manager runs, so that the first request already finds a CA. Without it the
    // signer stays empty until the test calls StoreBundle.
    if (with_bundle) StoreBundle();
    auto enforcer = policy::NewEnforcer(log::Logger(), Policies()).value();
    issuer_ = issuer::New(issuer::Options{enforcer, signer_,
                                          [](const log::Logger&, const issuer::auditlog::Data&) {}},
                          log::Logger(), auth::NewKube(controller));
    manager_ = kube::Manager::New(config_, kube::ManagerOptions{}).value();
    // The controller is added before the manager starts. If this fails, Start returns with no
    // thread and no cancel function, which TearDown checks for.
    ASSERT_TRUE(register_fn(log::Logger(), *manager_, issuer_, controller));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The thread outlives this function, so it gets its own copy of the context. It writes
    // result_, which may be read only after the join.
    thread_ = std::thread([this, ctx = ctx] { result_ = manager_->Start(ctx); });
  }

  // Needs signer_, so it can be called only after Start has created it. The certificate and the
  // key belong together, and OpensslVerifies uses the same certificate as its root.
  void StoreBundle() {
    auto bundle = std::make_shared<signer::CertificateBundle>(
        signer::CertificateBundle{"ca-id", pki::ParseCertificatePEM(Testdata("ca.pem")).value()});
    ASSERT_TRUE(
        signer_->Store(base::Context::Background(),
                       signer::CryptoBundle{pki::ParsePrivateKeyPEM(Testdata("ca.key")).value(),
                                            std::move(bundle)}));
  }

  // The order matters: cancelling makes the manager return, the join waits for that, and only then
  // is result_ complete. Joining without cancelling would block. A cancelled manager is expected
  // to end without an error.
  void TearDown() override {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(result_);
  }

  // Reads the emulator's store directly instead of going through the client.
  nlohmann::json Get(const kube::Resource& r, const std::string& ns, const std::string& name) {
    return server_->store().Get(r, ns, name).body;
  }
  // The reasons of the events about the object `name`.
  std::vector<std::string> EventReasons(const std::string& ns, const std::string& name) {
    std::vector<std::string> out;
    const fakes::kube::Reply events = server_->store().List(kube::EventResource(), ns, "");
    for (const auto& e : events.body["items"]) {
      // Compares the name only, so events about objects of another kind with the same name count
      // too.
      if (e["involvedObject"]["name"] == name) out.push_back(e["reason"]);
    }
    return out;
  }
  // Runs openssl verify on the leaf of `chain_pem` with its intermediates against the test root.
  static bool OpensslVerifies(const std::string& chain_pem) {
    const std::string dir = ::testing::TempDir();
    std::ofstream(dir + "/chain.pem") << chain_pem;
    std::ofstream(dir + "/root.pem") << Testdata("ca.pem");
    // The chain file is passed twice: openssl verifies the first certificate in it and takes the
    // others as untrusted intermediates. The program must be on the path, and its exit status is
    // the whole answer.
    const std::string cmd = "openssl verify -CAfile " + dir + "/root.pem -untrusted " + dir +
                            "/chain.pem " + dir + "/chain.pem >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  static std::string Decode(const nlohmann::json& b64) {
    auto bytes = base::Base64Decode(b64.get<std::string>()).value();
    return std::string(bytes.begin(), bytes.end());
  }

  // Members are destroyed in reverse order, so the server goes last, after the manager and client
  // that talk to it. Likewise runtime_ stands before signer_, which was built from a reference to
  // it.
  std::unique_ptr<fakes::kube::ApiServer> server_;
  kube::RestConfig config_;
  std::shared_ptr<kube::Client> client_;
  std::unique_ptr<runtime::Interface> runtime_;
  std::shared_ptr<signer::InMemorySigner> signer_;
  std::shared_ptr<const issuer::Interface> issuer_;
  std::shared_ptr<kube::Manager> manager_;
  base::CancelFunc cancel_;
  std::thread thread_;
  // Starts as success, so a test that never got as far as the thread does not report a second
  // failure in TearDown.
  base::Status result_ = base::Ok();
};

}  // namespace morwick::controller
