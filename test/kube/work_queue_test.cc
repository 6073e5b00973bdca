// The reconcile queue: de-duplication, no concurrent work on one key, delays and back-off.
#include "kube/work_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "kube/background_context.h"

namespace morwick::kube {
namespace {

TEST(WorkQueueTest, DeduplicatesAndRequeuesAfterDone) {
  WorkQueue q;
  q.Add("a");
  q.Add("b");
  q.Add("a");
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.Get(kBg), "a");
  q.Add("a");  // while "a" is worked on: queued again only after Done
  EXPECT_EQ(q.Get(kBg), "b");
  EXPECT_EQ(q.Len(), 0u);
  q.Done("a");
  EXPECT_EQ(q.Get(kBg), "a");
  q.Done("a");
  q.Done("b");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(WorkQueueTest, DelaysBackOffAndCancellation) {
  WorkQueue q(std::chrono::milliseconds(1), std::chrono::milliseconds(4));
  q.AddRateLimited("k");
  q.AddRateLimited("k");
  q.AddRateLimited("k");
  q.AddRateLimited("k");
  EXPECT_EQ(q.NumRequeues("k"), 4);
  EXPECT_EQ(q.Get(kBg), "k");  // arrives once, after its delay
  q.Done("k");
  q.Forget("k");
  EXPECT_EQ(q.NumRequeues("k"), 0);

  q.AddAfter("late", std::chrono::hours(1));
  q.AddAfter("late", std::chrono::milliseconds(1));  // the earlier time wins
  EXPECT_EQ(q.Get(kBg), "late");
  q.Done("late");

  auto [ctx, cancel] = base::WithCancel(kBg);
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_EQ(q.Get(ctx), std::nullopt);
  canceller.join();
  q.ShutDown();
  q.Add("x");
  EXPECT_EQ(q.Get(kBg), std::nullopt);
}

}  // namespace
}  // namespace morwick::kube
