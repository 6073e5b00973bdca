// The first-ready notification and the readiness metric: both read the same checks
// as /readyz, so a degraded check counts as ready and a failed one does not.
#include "runtime/ready_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/format.h"
#include "runtime/manager.h"
#include "runtime/metrics_registry.h"
#include "runtime/readyz_collector.h"
#include "testing/background.h"
#include "testing/metric_value.h"

namespace morwick::runtime {
namespace {

using std::chrono::milliseconds;
using State = CheckResult::State;

// A check whose outcome the test sets.
struct Switch {
  std::atomic<State> state{State::kFailed};
  Checker Check() {
    return [this]() -> base::Status {
      switch (state.load()) {
        case State::kOk:
          return base::Ok();
        case State::kDegraded:
          return std::unexpected(base::Error::WithKind("stale keys", Degraded{}));
        case State::kFailed:
          break;
      }
      return base::Fail("not ready");
    };
  }
};

// Waits (in real time, bounded) until `done`; the fake clock drives the watcher.
bool Until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(5));
  return done();
}

TEST(ReadyWatchTest, CallsOnceWhenChecksFirstPassAndRunsUntilCancelled) {
  for (const State passing : {State::kOk, State::kDegraded}) {
    SCOPED_TRACE(passing == State::kOk ? "ok" : "degraded");
    auto readyz = std::make_shared<Readyz>(log::Logger(), 0);
    Switch server, signer;
    server.state = State::kOk;
    readyz->AddCheck("server/rest", server.Check());
    readyz->AddCheck("signer/inmemory", signer.Check());
    base::FakeClock clock;
    std::atomic<int> calls{0};
    testing::Background watch(std::make_shared<ReadyWatch>(
        readyz, [&] { ++calls; }, milliseconds(200), clock));

    // Still failing after several intervals: no call.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(Until([&] { return clock.Sleepers() == 1; }));
      clock.Advance(milliseconds(200));
    }
    ASSERT_TRUE(Until([&] { return clock.Sleepers() == 1; }));
    EXPECT_EQ(calls, 0);

    signer.state = passing;
    clock.Advance(milliseconds(200));
    ASSERT_TRUE(Until([&] { return calls == 1; }));
    // Failing again later does not matter: the first readiness is told once.
    signer.state = State::kFailed;
    clock.Advance(std::chrono::seconds(10));
    EXPECT_TRUE(watch.Stop());
    EXPECT_EQ(calls, 1);
  }
}

TEST(ReadyWatchTest, RunThatNeverPassesEndsWithoutCalling) {
  auto readyz = std::make_shared<Readyz>(log::Logger(), 0);
  Switch never;
  readyz->AddCheck("agent_renewer", never.Check());
  base::FakeClock clock;
  bool called = false;
  testing::Background watch(std::make_shared<ReadyWatch>(
      readyz, [&] { called = true; }, milliseconds(200), clock));
  ASSERT_TRUE(Until([&] { return clock.Sleepers() == 1; }));
  EXPECT_TRUE(watch.Stop());
  EXPECT_FALSE(called);
}

TEST(ReadyzCollectorTest, OneForTheCurrentStateOfEachCheck) {
  auto readyz = std::make_shared<Readyz>(log::Logger(), 0);
  Switch a, b, c;
  a.state = State::kOk;
  b.state = State::kDegraded;
  c.state = State::kFailed;
  readyz->AddCheck("a", a.Check());
  readyz->AddCheck("authentication/jwt", b.Check());
  readyz->AddCheck("server/grpc", c.Check());
  const auto families = NewReadyzCollector(readyz)->Collect();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "morwick_readyz_check");
  EXPECT_EQ(families[0].type, prometheus::MetricType::Gauge);
  std::map<std::string, double> got;
  for (const auto& metric : families[0].metric) {
    ASSERT_EQ(metric.label.size(), 2u);
    got[metric.label[0].value + " " + metric.label[1].value] = metric.gauge.value;
  }
  const std::map<std::string, double> want = {
      {"a ok", 1},
      {"a degraded", 0},
      {"a failed", 0},
      {"authentication/jwt ok", 0},
      {"authentication/jwt degraded", 1},
      {"authentication/jwt failed", 0},
      {"server/grpc ok", 0},
      {"server/grpc degraded", 0},
      {"server/grpc failed", 1},
  };
  EXPECT_EQ(got, want);
}

// The manager serves its checks as metrics while it lives; a reload's new manager
// replaces them rather than adding to them.
TEST(ReadyzCollectorTest, ManagerServesItsChecksForItsLifetime) {
  const std::map<std::string, std::string> failed = {{"name", "signer/file"}, {"state", "failed"}};
  {
    std::unique_ptr<Interface> manager = New(log::Logger(), 0);
    ASSERT_TRUE(manager->AddReadyzCheck(
        "signer/file", [](const HttpRequest&) -> base::Status { return base::Fail("no"); }));
    EXPECT_EQ(testing::MetricValue("morwick_readyz_check", failed), 1);
  }
  for (const auto& family : Gather()) EXPECT_NE(family.name, "morwick_readyz_check");
}

}  // namespace
}  // namespace morwick::runtime
