// `morwick run` end to end: the built binary against the Kova emulator and a SoftHSM2
// token, with requests to its endpoints and pkcs11-tool counting the token's objects
// after every path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/stack.h"
#include "testing/squeeze.h"

namespace morwick::e2e {
namespace {

using morwick::testing::Squeeze;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

class AgentE2ETest : public KovaStack {};

TEST_F(AgentE2ETest, RunsReloadsAndStopsLeavingNothingOnTheToken) {
  options_.pending_polls = 3;  // requested, then two pending retrievals
  StartEmulator(Document());
  auto morwick = Run("run", WriteConfig());
  const auto started = Clock::now();
  ASSERT_TRUE(Eventually([&] { return Ready() || !morwick->Running(); }, std::chrono::seconds(60)))
      << Log();
  ASSERT_TRUE(morwick->Running()) << Log();
  std::cout << "start to ready with two pending polls: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
            << " ms\n";
  EXPECT_EQ(Count("certificate is not ready yet, will retry"), 2u);

  const std::vector<std::string> chain = Chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(Squeeze(chain[0]), Squeeze(emulator_->RootPEM()));  // root first
  EXPECT_EQ(TokenObjects(), 2);                                 // the intermediate's key pair
  const std::string metrics = Metrics();
  EXPECT_THAT(metrics, HasSubstr("morwick_bootstrap_fetch{success=\"1\",type=\"kova\"} 1"));
  EXPECT_THAT(metrics, HasSubstr("morwick_agent_signing_certificate_not_after "));
  EXPECT_THAT(metrics, HasSubstr("morwick_agent_signing_certificate_renew_time "));
  EXPECT_THAT(Log(), HasSubstr("e2e-node7 kova-emulator-intermediate"));

  // An idle intermediate is reported every minute, with zeros.
  ASSERT_TRUE(
      Eventually([&] { return !emulator_->Statistics().empty(); }, std::chrono::seconds(90)));
  const fakes::kova::ReceivedStatistics first = emulator_->Statistics().front();
  EXPECT_EQ(first.long_lived + first.short_lived + first.ultra_short_lived, 0u);

  // A workload on the Unix socket gets a certificate that chains to the emulator's root.
  EXPECT_EQ(IssueOverSocketAndVerify(), "") << Log();

  // SIGHUP: a new agent with a new intermediate; the old key pair is gone and reported.
  morwick->Signal(SIGHUP);
  ASSERT_TRUE(Eventually(
      [&] {
        auto c = Chain();
        return !c.empty() && c != chain;
      },
      std::chrono::seconds(60)))
      << Log();
  EXPECT_EQ(TokenObjects(), 2);
  EXPECT_EQ(emulator_->Cleanups(), std::vector<std::string>{first.certificate_id});
  // The stopping agent's last report carries the issuance (7 days: ultra-short-lived).
  const fakes::kova::ReceivedStatistics last = emulator_->Statistics().back();
  EXPECT_EQ(last.certificate_id, first.certificate_id);
  EXPECT_EQ(last.ultra_short_lived, 1u);
  EXPECT_EQ(last.short_lived + last.long_lived, 0u);

  // SIGTERM: exit 0, no key object left, the last clean-up reported.
  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
  EXPECT_EQ(TokenObjects(), 0);
  EXPECT_EQ(emulator_->Cleanups().size(), 2u);
}

TEST_F(AgentE2ETest, RenewsAtTwoThirdsAndRetriesEvery30SecondsWhileSigning) {
  StartEmulator(Document("PT3M"));         // renewal due after two minutes
  auto morwick = RunReady(WriteConfig());  // issued at once: start to ready is printed
  const std::vector<std::string> chain = Chain();

  // The first renewal attempt fails (a refusal that is not retried by the transport);
  // the held bundle keeps serving and the renewer tries again 30 seconds later.
  emulator_->InjectFault({.path = "/v1/distributedissuers/intermediatecertificates",
                          .status = 400,
                          .body = fakes::kova::Fault::Body::kText,
                          .text = R"({"errors":[{"code":10001,"message":"refused"}]})",
                          .count = 1});
  ASSERT_TRUE(Eventually([&] { return Count("failed to renew certificate, retrying") == 1; },
                         std::chrono::seconds(150)))
      << Log();
  const auto failed = Clock::now();
  EXPECT_EQ(Chain(), chain);
  ASSERT_TRUE(Eventually([&] { return Count("signer certificate has been renewed") == 1; },
                         std::chrono::seconds(45)))
      << Log();
  EXPECT_GE(Clock::now() - failed, std::chrono::seconds(25));
  EXPECT_NE(Chain(), chain);
  EXPECT_EQ(TokenObjects(), 2);  // the renewed key pair only
  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
  EXPECT_EQ(TokenObjects(), 0);
}

TEST_F(AgentE2ETest, FailuresAndSignalsDuringAFetchLeaveNothingOnTheToken) {
  // Every issuance fails: the agent cannot initialise its signer and stops with an error.
  options_.fail_issuance = true;
  StartEmulator(Document());
  auto failing = Run("run", WriteConfig());
  EXPECT_EQ(failing->Wait(), 1) << Log();
  EXPECT_THAT(Log(), HasSubstr("failed to initialise the signer"));
  EXPECT_EQ(TokenObjects(), 0);
  EXPECT_EQ(emulator_->Cleanups().size(), 1u);  // the request had an ID: its clean-up reported
  emulator_.reset();

  // SIGTERM while the fetch is still polling.
  options_.fail_issuance = false;
  options_.pending_polls = 1000;
  StartEmulator(Document());
  auto polling = Run("run", WriteConfig());
  ASSERT_TRUE(Eventually([&] { return Count("certificate is not ready yet, will retry") > 0; },
                         std::chrono::seconds(60)))
      << Log();
  EXPECT_EQ(TokenObjects(), 2);
  polling->Signal(SIGTERM);
  // Stopped before its first bundle, the agent reports that it never became ready.
  EXPECT_EQ(polling->Wait(), 1) << Log();
  EXPECT_THAT(Log(), HasSubstr("waiting for metrics exporter ready: context canceled"));
  EXPECT_EQ(TokenObjects(), 0);
}

TEST_F(AgentE2ETest, ValidateAndRefusalsInKovaMode) {
  nlohmann::json fips = Document();
  fips["advancedSettings"]["requireFIPSCompliantBuild"] = true;
  struct Case {
    nlohmann::json document;
    std::string extra;
    int code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Document(), "policies:\n- name: local\n", 1,
       "please remove the following fields from your local configuration file: [policies]. Why? "
       "Because the configuration file contains 'bootstrap.kova', so those settings will be "
       "downloaded from the bootstrap server"},
      {fips, "", 1,
       "this Morwick instance is not FIPS compliant. Since FIPS compliance is required by the "
       "security configuration in the control plane, this instance will not operate"},
      {Document(), "", 0, "config is valid"},
  };
  for (const Case& c : cases) {
    StartEmulator(c.document);
    auto validate = Run("validate", WriteConfig(c.extra));
    EXPECT_EQ(validate->Wait(), c.code) << Log();
    const std::string output = Log();
    EXPECT_THAT(output, HasSubstr(c.expected));
    EXPECT_THAT(output, Not(HasSubstr(keys::testing::kUserPin)));
    if (c.code == 0) {
      EXPECT_THAT(output, HasSubstr("name: web"));  // the merged policies are printed
      EXPECT_THAT(output, HasSubstr("inMemory: true"));
    }
    emulator_.reset();
  }
  EXPECT_EQ(TokenObjects(), 0);
}

}  // namespace
}  // namespace morwick::e2e
