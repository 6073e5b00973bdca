/*
 * Tests the clean-up of keys: a Cleaner runs registered functions, and SignerWithExtraCleanup
 * wraps a signer so that an extra step follows the inner key's own Cleanup. Given a cleaner, the
 * wrapper also registers an automatic clean-up there, which BecomeOwner turns off; an explicit
 * Cleanup call still works afterwards. The fake key and the extra steps write to a journal owned
 * by the test, so its contents show both which calls happened and in what order.
 */
#include "keys/cleaner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "keys/extra_cleanup.h"

namespace morwick::keys {
namespace {

// Records every error line.
class CapturingSink final : public log::Sink {
 public:
  bool Enabled(int, std::string_view) const override { return true; }
  void Write(const log::Record& record) override {
    // Guards lines against concurrent writers. The test reads lines without the lock, which works
    // because it does so after run() has returned on its own thread.
    std::lock_guard lock(mu);
    // Other records are dropped, so an empty list means that no failure was logged. An error
    // record without an error attached is written with "<nil>" in its place.
    if (record.is_error) {
      lines.push_back(std::string(record.message) + ": " +
                      (record.error ? record.error->message() : "<nil>"));
    }
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A device key that records what happens to it in a shared journal.
class FakeDeviceKey final : public CleanableSigner {
 public:
  FakeDeviceKey(std::string name, std::vector<std::string>* journal, std::string cleanup_error = "")
      : name_(std::move(name)), journal_(journal), cleanup_error_(std::move(cleanup_error)) {}
  keys::PKCS11KeyPairID PKCS11KeyPairID() const override { return keys::PKCS11KeyPairID(name_); }
  PublicKey Public() const override { return PublicKey(); }
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t>,
                                          const SignerOpts&) const override {
    journal_->push_back(name_ + " sign");
    return std::vector<uint8_t>{1};
  }
  void BecomeOwner() override { journal_->push_back(name_ + " owned"); }
  base::Status Cleanup() override {
    // Journalled before the error is returned, so a failing clean-up still appears in the expected
    // order.
    journal_->push_back(name_ + " cleanup");
    if (!cleanup_error_.empty()) return base::Fail("%s", cleanup_error_);
    return base::Ok();
  }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  std::string cleanup_error_;
};

// An extra clean-up step that journals its argument and may fail.
ExtraCleanupFunc Extra(std::string name, std::vector<std::string>* journal,
                       std::string error = "") {
  // Captures by value, so the name and error text live inside the returned function. The journal
  // is copied as a pointer only, and the vector behind it must outlive every run of the function.
  return [=](bool previous_ok) -> base::Status {
    journal->push_back(name + (previous_ok ? " extra(true)" : " extra(false)"));
    if (!error.empty()) return base::Fail("%s", error);
    return base::Ok();
  };
}

TEST(CleanerTest, RunsInRegistrationOrderAndKeepsTheList) {
  auto [cleaner, run] = NewCleaner();
  run();  // empty: no effect
  std::vector<int> order;
  cleaner->AddCleanupFunc([&] { order.push_back(1); });
  cleaner->AddCleanupFunc([&] { order.push_back(2); });
  cleaner->AddCleanupFunc([&] { order.push_back(3); });
  run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Running does not empty the list: the second run appends 1, 2, 3 again. A registered function
  // must therefore cope with being called more than once.
  run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 2, 3}));
}

TEST(SignerWithExtraCleanupTest, OwnershipDecidesAutomaticCleanup) {
  struct Case {
    std::string name;
    bool owned_before_run;
    std::string inner_error;
    std::string extra_error;
    std::vector<std::string> want_journal;
    std::vector<std::string> want_logged;
  };
  // Each journal opens with "key owned" because wrapping calls BecomeOwner on the inner key. In
  // "owned survives" the test's own call is forwarded, which gives the second "key owned", and
  // nothing is cleaned. In "both fail" the inner error makes the extra step receive false, and the
  // two errors are joined as "[hsm gone, report failed]". Equal texts collapse, so "both fail
  // alike" logs a single "same".
  const Case cases[] = {
      {"unowned is cleaned once", false, "", "", {"key owned", "key cleanup", "w extra(true)"}, {}},
      {"owned survives", true, "", "", {"key owned", "key owned"}, {}},
      {"inner failure still runs extra with false",
       false,
       "hsm gone",
       "",
       {"key owned", "key cleanup", "w extra(false)"},
       {"failed to cleanup: hsm gone"}},
      {"extra failure alone",
       false,
       "",
       "report failed",
       {"key owned", "key cleanup", "w extra(true)"},
       {"failed to cleanup: report failed"}},
      {"both fail",
       false,
       "hsm gone",
       "report failed",
       {"key owned", "key cleanup", "w extra(false)"},
       {"failed to cleanup: [hsm gone, report failed]"}},
      {"both fail alike",
       false,
       "same",
       "same",
       {"key owned", "key cleanup", "w extra(false)"},
       {"failed to cleanup: same"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> journal;
    auto sink = std::make_shared<CapturingSink>();
    auto [cleaner, run] = NewCleaner();
    auto inner = std::make_shared<FakeDeviceKey>("key", &journal, c.inner_error);
    auto wrapper = SignerWithExtraCleanup(inner, Extra("w", &journal, c.extra_error), cleaner.get(),
                                          log::Logger(sink));
    EXPECT_EQ(wrapper->PKCS11KeyPairID().String(), "key");
    if (c.owned_before_run) wrapper->BecomeOwner();
    // run() returns no status, so a failed automatic clean-up can be seen only in the log.
    run();
    EXPECT_EQ(journal, c.want_journal);
    EXPECT_EQ(sink->lines, c.want_logged);
  }
}

TEST(SignerWithExtraCleanupTest, ExplicitCleanupAggregatesErrors) {
  std::vector<std::string> journal;
  Cleaner cleaner;
  auto wrapper = SignerWithExtraCleanup(std::make_shared<FakeDeviceKey>("key", &journal, "a"),
                                        Extra("w", &journal, "b"), &cleaner, log::Logger());
  // Ownership stops the automatic clean-up only; the explicit call below must still clean the key
  // and run the extra step.
  wrapper->BecomeOwner();
  auto status = wrapper->Cleanup();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "[a, b]");
  // Both causes stay available as separate wrapped errors, not just as joined text.
  EXPECT_EQ(status.error().wrapped().size(), 2u);
  cleaner.Run();  // owned: the automatic clean-up does nothing more
  EXPECT_EQ(journal,
            (std::vector<std::string>{"key owned", "key owned", "key cleanup", "w extra(false)"}));
}

TEST(SignerWithExtraCleanupTest, NestedWrappersCleanInsideOut) {
  for (bool own_outer : {false, true}) {
    SCOPED_TRACE(own_outer);
    std::vector<std::string> journal;
    Cleaner cleaner;
    auto inner = SignerWithExtraCleanup(std::make_shared<FakeDeviceKey>("key", &journal),
                                        Extra("destroy", &journal), &cleaner, log::Logger());
    // Both wrappers register with the same cleaner, the inner one first. The journal already holds
    // two "key owned" entries by now: one from wrapping the key, and one from wrapping inner,
    // which forwards the call to the key. If inner did not count as owned, its own function would
    // run as well and the key would be cleaned twice.
    auto outer = SignerWithExtraCleanup(inner, Extra("report", &journal), &cleaner, log::Logger());
    // Forwarding reaches the device key.
    ASSERT_TRUE(outer->Sign(std::vector<uint8_t>{0}, SignerOpts{}).has_value());
    // Passes through both wrappers to the key and adds the third "key owned"; after that neither
    // registered function cleans anything.
    if (own_outer) outer->BecomeOwner();
    cleaner.Run();
    if (own_outer) {
      EXPECT_EQ(journal,
                (std::vector<std::string>{"key owned", "key owned", "key sign", "key owned"}));
    } else {
      // Wrapping the inner wrapper made it (and the key) owned: only the outer
      // wrapper's automatic clean-up runs, cleaning the chain once.
      EXPECT_EQ(journal,
                (std::vector<std::string>{"key owned", "key owned", "key sign", "key cleanup",
                                          "destroy extra(true)", "report extra(true)"}));
    }
  }
}

// Taking ownership during a clean-up must block until that clean-up ends, so the caller never goes
// on while the key is still being removed. Two promises fix the order of events: one reports that
// the extra step has started, the other holds it there.
TEST(SignerWithExtraCleanupTest, BecomeOwnerWaitsForRunningCleanup) {
  std::vector<std::string> journal;
  Cleaner cleaner;
  std::promise<void> cleanup_started;
  std::promise<void> release_cleanup;
  auto release = release_cleanup.get_future().share();
  std::atomic<bool> cleanup_done = false;
  auto wrapper = SignerWithExtraCleanup(
      std::make_shared<FakeDeviceKey>("key", &journal),
      [&](bool) -> base::Status {
        // A promise can be set only once and throws on a second attempt, so this step must run
        // exactly once.
        cleanup_started.set_value();
        release.wait();
        cleanup_done = true;
        return base::Ok();
      },
      &cleaner, log::Logger());
  std::thread runner([&] { cleaner.Run(); });
  // Makes sure the clean-up is under way before the owner thread starts. If BecomeOwner came
  // first, it would cancel the clean-up and this wait would never end.
  cleanup_started.get_future().wait();
  std::atomic<bool> owner_returned = false;
  std::thread owner([&] {
    wrapper->BecomeOwner();
    owner_returned = true;
    EXPECT_TRUE(cleanup_done.load());
  });
  // Gives the owner thread time to reach BecomeOwner. If it is scheduled late, the check below
  // still passes, so the delay can weaken the test but not make it fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(owner_returned.load());
  // Must come before the joins: runner is waiting for this release and owner is waiting for
  // runner, so joining first would deadlock.
  release_cleanup.set_value();
  runner.join();
  owner.join();
  EXPECT_TRUE(owner_returned.load());
}

}  // namespace
}  // namespace morwick::keys

namespace morwick::keys {
namespace {

TEST(SignerWithExtraCleanupTest, WithoutCleanerOnlyExplicitCleanupRuns) {
  std::vector<std::string> journal;
  // With a null cleaner there is nowhere to register, but the inner key is still marked as owned,
  // hence the leading "key owned".
  auto wrapper = SignerWithExtraCleanup(std::make_shared<FakeDeviceKey>("key", &journal),
                                        Extra("w", &journal), nullptr, log::Logger());
  ASSERT_TRUE(wrapper->Cleanup().has_value());
  EXPECT_EQ(journal, (std::vector<std::string>{"key owned", "key cleanup", "w extra(true)"}));
}

}  // namespace
}  // namespace morwick::keys
