/*
 * Checks how cancellation, deadlines and completion callbacks travel through contexts, then covers
 * the fake clock and UUIDs. The context tests build a small tree from the background context, end
 * one node and look at which others are done and with which error. Where a second thread takes
 * part, it is joined before its result is read, so the assertions do not depend on scheduling.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/uuid.h"

namespace morwick::base {
namespace {

const ContextKey<std::string> kName{"name"};

TEST(ContextTest, CancelPropagatesToChildrenWithCause) {
  auto [parent, cancel] = WithCancelCause(Context::Background());
  auto [child, cancel_child] = WithCancel(WithValue(parent, kName, std::string("x")));
  EXPECT_FALSE(child.Done());
  cancel(Error("stopping"));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->SameAs(Canceled()));
  // Err() gives the general cancellation while Cause() carries the error passed to cancel, here
  // across the value layer and the child's own cancel layer.
  EXPECT_EQ(child.Cause()->message(), "stopping");
  EXPECT_EQ(*child.Value(kName), "x");
  cancel_child();  // idempotent after the parent cancelled it
}

TEST(ContextTest, ChildCancelDoesNotReachParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ContextTest, DeadlineAndWithoutCancel) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  // Derived from a context that is about to expire: the value must come along, the deadline must
  // not.
  Context detached = WithoutCancel(WithValue(ctx, kName, std::string("kept")));
  // Ten seconds is only an upper bound for a slow machine; the 20 ms timeout ends the wait.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(ctx.Err()->SameAs(DeadlineExceeded()));
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kName), "kept");
  cancel();
}

TEST(ContextTest, AfterDoneRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0};
  auto kept = ctx.AfterDone([&] { ++ran; });
  auto stopped = ctx.AfterDone([&] { ran += 10; });
  // True means the callback was withdrawn before it ran. Had it run as well, the count below would
  // be 11, not 1.
  EXPECT_TRUE(stopped.Stop());
  std::thread t([&] { cancel(); });
  t.join();
  EXPECT_EQ(ran.load(), 1);
  auto late = ctx.AfterDone([&] { ran += 100; });  // already done: runs at once
  EXPECT_EQ(ran.load(), 101);
}

TEST(ClockTest, FakeClockSleepWakesOnAdvanceOrCancel) {
  FakeClock clock;
  std::atomic<bool> result{false};
  std::thread sleeper([&] { result = clock.Sleep(Context::Background(), std::chrono::hours(1)); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  // The loop above waits until the sleeper is registered. An earlier advance could pass before the
  // sleep began and leave it waiting for another hour.
  clock.Advance(std::chrono::hours(1));
  sleeper.join();
  EXPECT_TRUE(result.load());

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread cancelled([&] { result = clock.Sleep(ctx, std::chrono::hours(1)); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  cancel();
  cancelled.join();
  // The first half left true here, so false shows that the cancelled sleep stored its own result.
  EXPECT_FALSE(result.load());
}

TEST(UuidTest, ParsePrintAndV5) {
  auto u = Uuid::Parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, Uuid::kNamespaceDNS);
  EXPECT_EQ(u->String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(*Uuid::Parse("urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"), *u);
  EXPECT_EQ(*Uuid::Parse("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"), *u);
  EXPECT_EQ(*Uuid::Parse("6ba7b8109dad11d180b400c04fd430c8"), *u);
  EXPECT_EQ(Uuid::Parse("nope").error().message(), "invalid UUID length: 4");
  // Has the right length of 36, so it passes the length check and fails on the x where a hyphen
  // belongs.
  EXPECT_EQ(Uuid::Parse("6ba7b810x9dad-11d1-80b4-00c04fd430c8").error().message(),
            "invalid UUID format");
  // Well-known value: uuid5(NAMESPACE_DNS, "python.org").
  EXPECT_EQ(Uuid::NewV5(Uuid::kNamespaceDNS, "python.org").String(),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  Uuid v4 = Uuid::NewV4();
  // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 is the version digit.
  EXPECT_EQ(v4.String()[14], '4');
  EXPECT_NE(v4, Uuid::NewV4());
  EXPECT_TRUE(Uuid().IsNil());
}

}  // namespace
}  // namespace morwick::base
