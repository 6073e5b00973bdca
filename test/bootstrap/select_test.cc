/*
 * Checks how a bootstrap provider is chosen and how its fetches are counted. Unsuitable
 * configurations must be refused with an exact message and leave nothing registered with the
 * manager. The counter is wrapped around a scripted provider, whose results must pass through
 * while the metric grows by type and outcome.
 */
#include "bootstrap/select.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "signer/signer_fixture.h"
#include "testing/metric_value.h"

namespace morwick::bootstrap {
namespace {

TEST(SelectTest, RefusesLocalSourcesAndMissingSections) {
  config::Bootstrap self_signed_and_file;
  // Both sections are set, and the expected message is the one for selfsigned, so that check comes
  // before the one for file.
  self_signed_and_file.self_signed.emplace();
  self_signed_and_file.file.emplace();
  config::Bootstrap file;
  file.file.emplace();
  const std::vector<std::pair<config::Bootstrap, std::string>> cases = {
      {self_signed_and_file, "selfsigned bootstrap is not allowed for pkcs11 supported morwick"},
      {file, "file bootstrap is not allowed for pkcs11 supported morwick"},
      {config::Bootstrap{}, "no bootstrap providers defined"},
  };
  for (const auto& [config, message] : cases) {
    signer::testing::RecordingManager manager;
    auto bootstrap = New(log::Logger(), config, manager, nullptr, nullptr, nullptr);
    ASSERT_FALSE(bootstrap.has_value());
    EXPECT_EQ(bootstrap.error().message(), message);
    EXPECT_TRUE(manager.runnables.empty());
  }
}

// Gives the same outcome on each fetch, fixed at construction, and touches neither the context nor
// the cleaner.
class ScriptedBootstrap : public Bootstrap {
 public:
  explicit ScriptedBootstrap(bool succeed) : succeed_(succeed) {}
  base::Result<signer::CryptoBundle> Fetch(const base::Context&, keys::Cleaner&) override {
    if (!succeed_) return base::Fail("control plane unreachable");
    return signer::CryptoBundle{};
  }

 private:
  bool succeed_;
};

TEST(SelectTest, CountsEveryFetchByTypeAndOutcome) {
  auto failing = WithFetchCounter(std::make_shared<ScriptedBootstrap>(false), "kova");
  auto succeeding = WithFetchCounter(std::make_shared<ScriptedBootstrap>(true), "orb");
  keys::Cleaner cleaner;
  const auto failed = failing->Fetch(base::Context::Background(), cleaner);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "control plane unreachable");  // returned unchanged
  EXPECT_TRUE(succeeding->Fetch(base::Context::Background(), cleaner).has_value());
  EXPECT_TRUE(succeeding->Fetch(base::Context::Background(), cleaner).has_value());

  using morwick::testing::MetricValue;
  EXPECT_EQ(MetricValue("morwick_bootstrap_fetch", {{"type", "kova"}, {"success", "0"}}), 1);
  // The failure counts only under success 0, while two orb successes add up to 2 in a single
  // series.
  EXPECT_EQ(MetricValue("morwick_bootstrap_fetch", {{"type", "kova"}, {"success", "1"}}), 0);
  EXPECT_EQ(MetricValue("morwick_bootstrap_fetch", {{"type", "orb"}, {"success", "1"}}), 2);
}

}  // namespace
}  // namespace morwick::bootstrap
