/*
 * Exercises the signer wrapper that records metrics, placed around a real in-memory signer. Calls
 * go through the wrapper, and the tests then look in two places: the exposed metric families and
 * the per-certificate usage collector. Metric values are compared as a difference from a baseline
 * read just before the call, so counts left by earlier tests do not matter. The collector is new
 * for each test, so its snapshot is compared as a whole. A bundle has to be stored before a sign
 * can succeed.
 */
#include "signer/metrics.h"

#include <gtest/gtest.h>

#include "runtime/metrics_registry.h"
#include "signer/inmemory.h"
#include "signer/signer_fixture.h"
#include "testing/metric_value.h"

namespace morwick::signer {
namespace {

using morwick::testing::MetricValue;
using std::chrono::hours;
using std::chrono::seconds;
using namespace testing;

// gtest builds a new fixture for each test. `manager_` is declared first and so destroyed last,
// which keeps it alive for as long as the signer that was created with it.
class MetricsSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inner_ = *InMemorySigner::New(log::Logger(), manager_);
    collector_ = std::make_shared<TalvexMetricsCollector>();
    signer_ = std::make_shared<MetricsSigner>(base::SystemClock(), inner_, "inmemory", collector_);
  }
  // Stores through the wrapper, so the store counter moves too. The certificate id "ica" is the
  // key under which later signs appear in the collector. A failed assertion here ends only this
  // helper, not the calling test.
  void StoreBundle() {
    ASSERT_TRUE(signer_->Store(base::Context::Background(), MakeBundle(chain_, chain_.key, "ica"))
                    .has_value());
  }

  RecordingManager manager_;
  std::shared_ptr<InMemorySigner> inner_;
  std::shared_ptr<TalvexMetricsCollector> collector_;
  std::shared_ptr<MetricsSigner> signer_;
  TestChain chain_ = MakeChain();
};

TEST_F(MetricsSignerTest, LifetimeClasses) {
  // Both limits are inclusive: exactly 7 days is still ultra short, one second more is short, and
  // exactly 90 days is still short.
  const std::vector<std::pair<base::Duration, std::string_view>> cases = {
      {hours(24 * 7), kUltraShortLived},
      {hours(24 * 7) + seconds(1), kShortLived},
      {hours(24 * 90), kShortLived},
      {hours(24 * 91), kLongLived},
  };
  for (const auto& [lifetime, expected] : cases) {
    EXPECT_EQ(LifetimeClass(lifetime), expected) << lifetime.count();
  }
}

TEST_F(MetricsSignerTest, CountsGetStoreAndSign) {
  // Nothing is stored yet, so the get fails and is counted with `not_exist_error` set to 1.
  const auto get_missing = MetricValue(
      "morwick_signer_get", {{"type", "inmemory"}, {"success", "0"}, {"not_exist_error", "1"}});
  EXPECT_FALSE(signer_->Get(base::Context::Background()).has_value());
  EXPECT_EQ(MetricValue("morwick_signer_get",
                        {{"type", "inmemory"}, {"success", "0"}, {"not_exist_error", "1"}}),
            get_missing + 1);

  const auto stores = MetricValue("morwick_signer_store", {{"type", "inmemory"}, {"success", "1"}});
  StoreBundle();
  EXPECT_EQ(MetricValue("morwick_signer_store", {{"type", "inmemory"}, {"success", "1"}}),
            stores + 1);

  const auto gets = MetricValue("morwick_signer_get",
                                {{"type", "inmemory"}, {"success", "1"}, {"not_exist_error", "0"}});
  EXPECT_TRUE(signer_->Get(base::Context::Background()).has_value());
  EXPECT_EQ(MetricValue("morwick_signer_get",
                        {{"type", "inmemory"}, {"success", "1"}, {"not_exist_error", "0"}}),
            gets + 1);

  const auto short_signs =
      MetricValue("morwick_signer_sign", {{"type", "short_lived"}, {"success", "1"}});
  // The timing is labelled by signer type, while the sign counter above is labelled by lifetime
  // class. It is expected to rise by one, so the value compared is a number of observations, not
  // seconds.
  const auto timings =
      MetricValue("morwick_signer_sign_seconds", {{"type", "inmemory"}, {"success", "1"}});
  // 10 days lies above 7 and within 90, hence the short_lived label.
  auto tmpl = LeafTemplate(hours(24 * 10));
  ASSERT_TRUE(signer_->Sign(base::Context::Background(), tmpl, false).has_value());
  EXPECT_EQ(MetricValue("morwick_signer_sign", {{"type", "short_lived"}, {"success", "1"}}),
            short_signs + 1);
  EXPECT_EQ(MetricValue("morwick_signer_sign_seconds", {{"type", "inmemory"}, {"success", "1"}}),
            timings + 1);
  // Entry fields run ultra short, short, long, so {0, 1, 0} is one short-lived sign.
  EXPECT_EQ(collector_->Snapshot(),
            (std::map<std::string, TalvexMetricsEntry>{{"ica", TalvexMetricsEntry{0, 1, 0}}}));
}

TEST_F(MetricsSignerTest, FailedSignIsCountedButNotUsed) {
  const auto failures =
      MetricValue("morwick_signer_sign", {{"type", "ultra_short_lived"}, {"success", "0"}});
  // No bundle is stored, so signing fails. The class still comes from the template: one hour is
  // ultra short.
  auto tmpl = LeafTemplate(hours(1));
  EXPECT_FALSE(signer_->Sign(base::Context::Background(), tmpl, false).has_value());
  EXPECT_EQ(MetricValue("morwick_signer_sign", {{"type", "ultra_short_lived"}, {"success", "0"}}),
            failures + 1);
  EXPECT_TRUE(collector_->Snapshot().empty());
}

TEST_F(MetricsSignerTest, InternalUseChangesNoMetricAndNoUsage) {
  StoreBundle();
  // Every sign counter and timing count, over all label values.
  auto total = [] {
    double sum = 0;
    for (const auto& family : runtime::Gather()) {
      if (family.name != "morwick_signer_sign" && family.name != "morwick_signer_sign_seconds") {
        continue;
      }
      for (const auto& metric : family.metric) {
        // Adding both fields lets one sum cover the counter family and the histogram family.
        sum += metric.counter.value + static_cast<double>(metric.histogram.sample_count);
      }
    }
    return sum;
  };
  const double before = total();
  auto tmpl = LeafTemplate(hours(1));
  ASSERT_TRUE(signer_->Sign(base::Context::Background(), tmpl, true).has_value());
  EXPECT_EQ(total(), before);
  EXPECT_TRUE(collector_->Snapshot().empty());
}

TEST_F(MetricsSignerTest, ExposedWithHelpAndBuckets) {
  StoreBundle();
  auto tmpl = LeafTemplate(hours(1));
  ASSERT_TRUE(signer_->Sign(base::Context::Background(), tmpl, false).has_value());
  for (const auto& family : runtime::Gather()) {
    if (family.name != "morwick_signer_sign_seconds") continue;
    EXPECT_EQ(family.help,
              "Duration in seconds of the signer attempting to sign a request. 'success' is 1 if "
              "there is no error, 0 otherwise.");
    ASSERT_FALSE(family.metric.empty());
    const auto& buckets = family.metric[0].histogram.bucket;
    ASSERT_EQ(buckets.size(), 21u);  // twenty bounds and +Inf
    // The checked bounds fit a growth factor of 1.75: 0.0001 × 1.75² = 0.00030625, and 0.0001 ×
    // 1.75^19 is about 4.1468. Index 19 is the last finite bound.
    EXPECT_DOUBLE_EQ(buckets[0].upper_bound, 0.0001);
    EXPECT_DOUBLE_EQ(buckets[2].upper_bound, 0.00030625);
    EXPECT_NEAR(buckets[19].upper_bound, 4.1468, 0.0001);
    return;
  }
  ADD_FAILURE() << "morwick_signer_sign_seconds not exposed";
}

}  // namespace
}  // namespace morwick::signer
