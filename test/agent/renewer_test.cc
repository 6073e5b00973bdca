/*
 * Runs the certificate renewer against a fake clock and checks when it renews, what it stores and
 * what it reports. Scripted bootstrap answers pass through the renewer into an in-memory signer,
 * while the log capture, the metrics and the clock's count of sleepers show the test thread what
 * happened on the renewer's side. An answer has to be queued before the clock is moved, because
 * the renewer fetches as soon as it wakes. Assertions on a running renewer wait until it is asleep
 * again, so no attempt is half done when they read the results.
 */
#include "agent/renewer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "base/format.h"
#include "pki/helpers.h"
#include "pki/test_pki.h"
#include "signer/inmemory.h"
#include "signer/signer_fixture.h"
#include "testing/background.h"
#include "testing/log_capture.h"
#include "testing/metric_value.h"

namespace morwick::agent {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr auto kDay = hours(24);
const base::TimePoint kT0{seconds(1700000000)};

// Cuts to whole seconds. Times near 1.7e9 fit a double exactly, so the tests can compare gauges
// with EXPECT_EQ and need no tolerance.
double UnixSeconds(base::TimePoint t) {
  return static_cast<double>(std::chrono::duration_cast<seconds>(t.time_since_epoch()).count());
}

// A root valid until `root_not_after` and, under it, a signing certificate valid from
// `not_before` to `not_after` with key `key_index`; listed root first, as a control
// plane may send them.
signer::CryptoBundle Bundle(base::TimePoint not_before, base::TimePoint not_after,
                            base::TimePoint root_not_after, const std::string& id,
                            int key_index = 1) {
  auto root_key = pki::testing::TestKey(0);
  pki::testing::CertSpec root_spec;
  root_spec.cn = "root";
  root_spec.basic_constraints = "critical,CA:TRUE";
  // The root starts a day before the certificate it signs, so only its end, set by the caller, can
  // cut the chain short.
  root_spec.not_before = not_before - kDay;
  root_spec.not_after = root_not_after;
  const pki::Certificate root = pki::testing::MakeCert(root_spec, *root_key);
  pki::testing::CertSpec spec;
  spec.cn = "intermediate " + id;
  spec.not_before = not_before;
  spec.not_after = not_after;
  auto key = pki::testing::TestKey(key_index);
  auto bundle = std::make_shared<signer::CertificateBundle>();
  bundle->certificate_id = id;
  bundle->certificate = {root, pki::testing::MakeCert(spec, *key, root, root_key.get())};
  return signer::CryptoBundle{key, bundle};
}

// Answers each Fetch with the next scripted result and counts the clean-up runs of
// the Cleaners it was given.
class ScriptedBootstrap : public bootstrap::Bootstrap {
 public:
  using Step = std::function<base::Result<signer::CryptoBundle>()>;
  // Steps are queued from the test thread while the renewer may be running on another, hence the
  // lock.
  void Then(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  base::Result<signer::CryptoBundle> Fetch(const base::Context&, keys::Cleaner& cleaner) override {
    // Registered before the script is looked at, so a failed fetch counts as well. The function
    // captures this object, which must therefore still exist when the Cleaner runs.
    cleaner.AddCleanupFunc([this] { ++cleanups; });
    ++fetches;
    std::lock_guard lock(mu_);
    // An empty script answers with an error and does not block, so an unexpected fetch shows up as
    // a failure with this text.
    if (steps_.empty()) return base::Fail("no scripted answer");
    // The step is taken off the queue before it runs, so each answer is given once. It runs with
    // mu_ held: a step that called Then would deadlock.
    Step step = std::move(steps_.front());
    steps_.pop_front();
    return step();
  }
  std::atomic<int> fetches{0};
  std::atomic<int> cleanups{0};

 private:
  std::mutex mu_;
  std::deque<Step> steps_;
};

class RenewerTest : public ::testing::Test {
 protected:
  // Builds a new bootstrap, signer, log capture and renewer, but leaves clock_ and manager_ as
  // they are. The table-driven test calls it again for each case, to start with an empty signer
  // and log counts of zero.
  void SetUp() override {
    bootstrap_ = std::make_shared<ScriptedBootstrap>();
    signer_ = *signer::InMemorySigner::New(log::Logger(), manager_);
    auto [logger, capture] = morwick::testing::CapturingLogger();
    capture_ = capture;
    renewer_ = std::make_shared<Renewer>(logger, bootstrap_, signer_, clock_);
  }

  // Waits until the renewer sleeps towards its next renewal time.
  void WaitUntilParked() {
    // Polls in real time, since the fake clock does not move by itself: 10000 rounds of 1 ms give
    // the renewer at least ten seconds to get there.
    for (int i = 0; i < 10000 && clock_.Sleepers() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(clock_.Sleepers(), 1);
  }
  // Moves the clock to `t` and waits until the renewer is parked again after the
  // renewal attempt that this triggers.
  void RenewAt(base::TimePoint t) {
    // Counted before the clock moves. Taken afterwards, the count could already include the new
    // message, and the loop would wait for one that never comes.
    const size_t waits = capture_->Find("waiting to renew certificate").size();
    clock_.Set(t);
    for (int i = 0; i < 10000; ++i) {
      // Both conditions are needed. Just after Set the old sleeper may still be counted, so the
      // new log line proves that the attempt is over; the sleeper count then proves that the
      // renewer has gone from logging to sleeping.
      if (capture_->Find("waiting to renew certificate").size() > waits && clock_.Sleepers() == 1)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the renewer did not wait again";
  }
  // With nothing stored this returns the signer's error text, so a failed comparison shows the
  // reason.
  std::string HeldID() {
    auto held = signer_->Get(base::Context::Background());
    return held ? (*held)->certificate_id : held.error().message();
  }
  double RenewGauge() {
    return morwick::testing::MetricValue("morwick_agent_signing_certificate_renew_time");
  }

  // Declared first and so destroyed last, after the renewer that was built with it.
  base::FakeClock clock_{kT0};
  signer::testing::RecordingManager manager_;
  std::shared_ptr<signer::InMemorySigner> signer_;
  std::shared_ptr<ScriptedBootstrap> bootstrap_;
  std::shared_ptr<morwick::testing::LogCapture> capture_;
  std::shared_ptr<Renewer> renewer_;
};

// The renewal point is the earlier of two times: two thirds of the signing certificate's lifetime,
// and five minutes before the chain expires. With 90 days the first is day 60. A root ending on
// day 45 moves it to day 45 less 5m and logs the warning; one ending on day 61 gives 60 days
// 23h55m, which is later, so day 60 stands.
TEST_F(RenewerTest, RenewalPointFollowsTheSigningCertificateAndItsChain) {
  struct Case {
    base::TimePoint root_not_after;
    base::TimePoint expected;
    bool warning;
  };
  const std::vector<Case> cases = {
      {kT0 + 3650 * kDay, kT0 + 60 * kDay, false},            // two thirds of 90 days
      {kT0 + 45 * kDay, kT0 + 45 * kDay - minutes(5), true},  // the root expires first
      {kT0 + 61 * kDay, kT0 + 60 * kDay, false},              // 61 days - 5m is later
  };
  for (const Case& c : cases) {
    SetUp();
    // Capturing c by reference works because the fetch takes place within this iteration, before
    // WaitUntilParked returns.
    bootstrap_->Then([&] { return Bundle(kT0, kT0 + 90 * kDay, c.root_not_after, "ica"); });
    ASSERT_FALSE(renewer_->Ready().has_value());
    EXPECT_EQ(renewer_->Ready().error().message(), "not ready");
    morwick::testing::Background run(renewer_);
    WaitUntilParked();

    EXPECT_TRUE(renewer_->Ready().has_value());
    EXPECT_EQ(RenewGauge(), UnixSeconds(c.expected));
    // The expiry gauge follows the signing certificate even when the root ends sooner; only the
    // renewal time is adjusted.
    EXPECT_EQ(morwick::testing::MetricValue("morwick_agent_signing_certificate_not_after"),
              UnixSeconds(kT0 + 90 * kDay));
    const auto warnings = capture_->Find(
        "WARNING: the intermediate Morwick CA certificate outlives one or more certificates in "
        "its trust chain. Adjusting its renewal to occur 5m before its trust chain expires to "
        "allow fetching a replacement chain.");
    // Has to be an ASSERT, as warnings[0] is read below.
    ASSERT_EQ(warnings.size(), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(warnings[0].values.at("original_renewal_time"), pki::FormatTime(kT0 + 60 * kDay));
      EXPECT_EQ(warnings[0].values.at("adjusted_renewal_time"), pki::FormatTime(c.expected));
    }
    // Stored signing certificate first, whatever order the control plane used.
    auto held = *signer_->Get(base::Context::Background());
    EXPECT_EQ(held->certificate.front().SubjectCommonName(), "intermediate ica");
    EXPECT_EQ(held->certificate.back().SubjectCommonName(), "root");
    EXPECT_EQ(capture_->Find("fetched intermediate certificate from bootstrap")[0].values.at("CN"),
              "intermediate ica");
    // The clean-up has run by the time the renewer sleeps, so it is not put off until the next
    // renewal or the stop.
    EXPECT_EQ(bootstrap_->cleanups, 1);
    // Being stopped counts as a normal end, not as an error.
    EXPECT_TRUE(run.Stop().has_value());
    EXPECT_EQ(capture_->Find("stopping certificate renewal").size(), 1u);
  }
}

// The first bundle is due on day 60. Attempts at due, due + 30s and due + 60s fail, and each moves
// the gauge 30 seconds on, the last to due + 90s, where the renewal at last succeeds.
TEST_F(RenewerTest, FailedRenewalsRetryEvery30SecondsWhileTheHeldBundleStays) {
  bootstrap_->Then([] { return Bundle(kT0, kT0 + 90 * kDay, kT0 + 3650 * kDay, "first"); });
  morwick::testing::Background run(renewer_);
  WaitUntilParked();

  const base::TimePoint due = kT0 + 60 * kDay;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Queued before RenewAt, which sets off the fetch that uses it.
    bootstrap_->Then([] { return base::Fail("connection refused"); });
    RenewAt(due + (attempt - 1) * seconds(30));
    EXPECT_EQ(RenewGauge(), UnixSeconds(due + attempt * seconds(30)));
    const auto failures = capture_->Find("failed to renew certificate, retrying");
    ASSERT_EQ(failures.size(), static_cast<size_t>(attempt));
    EXPECT_TRUE(failures.back().is_error);
    // A failed attempt must leave the signer alone: the old certificate is still valid for about
    // 30 days.
    EXPECT_EQ(HeldID(), "first");
  }
  // One initial fetch and three failed renewals make four.
  EXPECT_EQ(bootstrap_->cleanups, 4);  // every attempt's Cleaner ran

  // The control plane is back: the renewed bundle replaces the held one.
  const base::TimePoint now = due + seconds(90);
  bootstrap_->Then([&] { return Bundle(now, now + 90 * kDay, now + 3650 * kDay, "second"); });
  RenewAt(now);
  EXPECT_EQ(HeldID(), "second");
  // The schedule starts afresh from the new certificate's own lifetime, with nothing left of the
  // 30 second retry.
  EXPECT_EQ(RenewGauge(), UnixSeconds(now + 60 * kDay));
  EXPECT_EQ(capture_->Find("signer certificate has been renewed").size(), 1u);
}

// The second bundle began 80 days ago and ends in 10, so two thirds of its 90 days passed 20 days
// ago. It is stored all the same, being newer than the held one, and the next attempt comes 30
// seconds later; waiting for a time in the past would make the renewer fetch without pause.
TEST_F(RenewerTest, AnAlreadyDueCertificateIsStoredAndRetriedAfter30Seconds) {
  bootstrap_->Then([] { return Bundle(kT0, kT0 + 90 * kDay, kT0 + 3650 * kDay, "first"); });
  morwick::testing::Background run(renewer_);
  WaitUntilParked();

  const base::TimePoint now = kT0 + 60 * kDay;
  bootstrap_->Then(
      [&] { return Bundle(now - 80 * kDay, now + 10 * kDay, now + 3650 * kDay, "due"); });
  RenewAt(now);
  EXPECT_EQ(HeldID(), "due");
  EXPECT_EQ(RenewGauge(), UnixSeconds(now + seconds(30)));
  EXPECT_EQ(capture_->Find("newly fetched certificate is already ready for renewal").size(), 1u);
}

TEST_F(RenewerTest, InitialisationFailuresStopTheRenewer) {
  // A key that is not the signing certificate's.
  bootstrap_->Then([] {
    signer::CryptoBundle bundle = Bundle(kT0, kT0 + 90 * kDay, kT0 + 3650 * kDay, "ica");
    // Bundle made the certificate with key 1, so key 2 cannot match it.
    bundle.private_key = pki::testing::TestKey(2);
    return base::Result<signer::CryptoBundle>(bundle);
  });
  // Start is called on the test thread: a failed first fetch makes it return, unlike a failed
  // renewal, which is retried.
  auto started = renewer_->Start(base::Context::Background());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(),
            "failed to initialise the signer: private key does not match the key for the "
            "bootstrapped signing certificate");
  EXPECT_FALSE(signer_->Get(base::Context::Background()).has_value());  // nothing stored
  EXPECT_EQ(bootstrap_->cleanups, 1);
  EXPECT_FALSE(renewer_->Ready().has_value());

  // The same renewer can be started again after a failure, and it fetches anew.
  started = renewer_->Start(base::Context::Background());  // "no scripted answer"
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "failed to initialise the signer: no scripted answer");
  EXPECT_EQ(bootstrap_->cleanups, 2);
}

TEST_F(RenewerTest, AHeldBundleIsKeptWithoutFetching) {
  ASSERT_TRUE(signer_
                  ->Store(base::Context::Background(),
                          [] {
                            signer::CryptoBundle b =
                                Bundle(kT0, kT0 + 90 * kDay, kT0 + 3650 * kDay, "held");
                            auto ordered =
                                std::make_shared<signer::CertificateBundle>(*b.certificate_bundle);
                            // Bundle lists the root first. Storing directly bypasses the renewer,
                            // which otherwise does the ordering, so the signing certificate is put
                            // first here.
                            std::swap(ordered->certificate[0], ordered->certificate[1]);
                            b.certificate_bundle = ordered;
                            return b;
                          }())
                  .has_value());
  morwick::testing::Background run(renewer_);
  WaitUntilParked();
  // The script is empty too, so a fetch would have ended the renewer with an error before it
  // slept.
  EXPECT_EQ(bootstrap_->fetches, 0);
  EXPECT_EQ(capture_->Find("signer ready, skipping fetch from bootstrap").size(), 1u);
  // The schedule comes from the held certificate, just as it would from a fetched one.
  EXPECT_EQ(RenewGauge(), UnixSeconds(kT0 + 60 * kDay));
  EXPECT_TRUE(renewer_->Ready().has_value());
}

// Null dependencies are enough here, because the runnable is only recorded and never started; the
// check then reports the state before any fetch.
TEST(RenewerRegisterTest, AddsTheReadinessCheckAndTheRunnable) {
  signer::testing::RecordingManager manager;
  ASSERT_TRUE(Renewer::Register(log::Logger(), manager, nullptr, nullptr).has_value());
  ASSERT_EQ(manager.runnables.size(), 1u);
  const auto check = manager.Check("agent_renewer");
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().message(), "not ready");
}

}  // namespace
}  // namespace morwick::agent
