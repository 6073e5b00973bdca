/*
 * Runs real managers to pin down how a set of runnables starts and stops together. Runnables go in
 * through Add, then Start blocks until the context ends or a runnable returns, with or without an
 * error. That first end cancels the context the others share, and Start waits for them before it
 * returns their errors joined behind one prefix. A manager can be started once, so each test
 * builds its own.
 */
#include "runtime/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/format.h"
#include "testing/held_port.h"

namespace morwick::runtime {
namespace {

using std::chrono::seconds;

// A runnable that runs until its context ends and remembers that it saw the end.
std::shared_ptr<FuncRunner> UntilCancelled(std::atomic<bool>* saw_cancel) {
  // The runner keeps the raw pointer, so the flag has to outlive it. The flag is atomic because
  // the runnable may set it from another thread.
  return std::make_shared<FuncRunner>([saw_cancel](const base::Context& ctx) -> base::Status {
    ctx.Wait();
    *saw_cancel = true;
    return base::Ok();
  });
}

// The text goes through "%s", so a percent sign in it is not read as a format directive.
std::shared_ptr<FuncRunner> Failing(std::string text) {
  return std::make_shared<FuncRunner>(
      [text](const base::Context&) -> base::Status { return base::Fail("%s", text); });
}

TEST(ManagerTest, OnlyReadinessServerStopsOnCancelWithSuccess) {
  auto manager = New(log::Logger(), 0);
  // No runnable is added, so nothing but the 50 ms deadline can make Start return. Reaching it
  // counts as an orderly stop, not as an error.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  EXPECT_TRUE(manager->Start(ctx).has_value());
  cancel();
}

TEST(ManagerTest, FirstFailureStopsEveryRunnable) {
  auto manager = New(log::Logger(), 0);
  std::atomic<bool> saw_cancel{false};
  ASSERT_TRUE(manager->Add(UntilCancelled(&saw_cancel)).has_value());
  ASSERT_TRUE(manager->Add(Failing("boom")).has_value());
  // The background context never ends by itself. Start returns here only if the failure of the
  // second runnable cancels the first, which would otherwise wait forever.
  base::Status status = manager->Start(base::Context::Background());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "error running manager: boom");
  // Already set when Start returns, so Start has to wait for the cancelled runnables and not just
  // signal them.
  EXPECT_TRUE(saw_cancel);
}

TEST(ManagerTest, RunnableFinishingWithoutErrorAlsoStopsTheOthers) {
  auto manager = New(log::Logger(), 0);
  std::atomic<bool> saw_cancel{false};
  ASSERT_TRUE(manager->Add(UntilCancelled(&saw_cancel)).has_value());
  ASSERT_TRUE(manager
                  ->Add(std::make_shared<FuncRunner>(
                      [](const base::Context&) -> base::Status { return base::Ok(); }))
                  .has_value());
  // A runnable that returns Ok also ends the run, and since no error was collected Start reports
  // success.
  EXPECT_TRUE(manager->Start(base::Context::Background()).has_value());
  EXPECT_TRUE(saw_cancel);
}

TEST(ManagerTest, FailuresAreJoinedInTheOrderTheyHappened) {
  auto manager = New(log::Logger(), 0);
  ASSERT_TRUE(manager->Add(Failing("first")).has_value());
  // Fails only after the shared context was cancelled by the first failure.
  ASSERT_TRUE(manager
                  ->Add(std::make_shared<FuncRunner>([](const base::Context& ctx) -> base::Status {
                    ctx.Wait();
                    return base::Fail("second");
                  }))
                  .has_value());
  base::Status status = manager->Start(base::Context::Background());
  ASSERT_FALSE(status.has_value());
  // The prefix appears once for the whole list, and "; " separates the errors.
  EXPECT_EQ(status.error().message(), "error running manager: first; second");
}

TEST(ManagerTest, AddAndStartAfterStartFail) {
  auto manager = New(log::Logger(), 0);
  ASSERT_TRUE(manager->Add(Failing("done")).has_value());
  // The failing runnable ends this run, so the calls below meet a manager that has already
  // stopped. They are still refused: stopping does not make a manager usable again.
  ASSERT_FALSE(manager->Start(base::Context::Background()).has_value());
  base::Status add = manager->Add(Failing("late"));
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(add.error().message(),
            "unable to add runnable to manager, manager is already started");
  base::Status again = manager->Start(base::Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "unable to start manager, manager is already started");
}

TEST(ManagerTest, ReadinessServerThatCannotListenFailsTheManager) {
  // Lives until the end of the test, so the port is still taken when Start tries to bind it.
  testing::HeldPort held;
  auto manager = New(log::Logger(), held.port());
  base::Status status = manager->Start(base::Context::Background());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            base::Sprintf("error running manager: failed to open listener: listen tcp "
                          "0.0.0.0:%d: bind: address already in use",
                          held.port()));
}

}  // namespace
}  // namespace morwick::runtime
