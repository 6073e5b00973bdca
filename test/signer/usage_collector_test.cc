/*
 * Tests the collector that counts signs per certificate id and lifetime class until they are
 * published. `Inc` adds to the pending entries, `Publish` hands them to a callback and removes
 * what the callback accepted, and `Snapshot` shows what is still pending. The tests cover counts
 * that arrive during a publish, a callback that fails part way, and several threads at once.
 */
#include "signer/usage_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"

namespace morwick::signer {
namespace {

using Entries = std::map<std::string, TalvexMetricsEntry>;

TEST(TalvexMetricsCollectorTest, IncCountsByLifetimeClass) {
  TalvexMetricsCollector collector;
  collector.Inc("A", kShortLived);
  collector.Inc("A", kShortLived);
  collector.Inc("A", kLongLived);
  collector.Inc("B", kUltraShortLived);
  collector.Inc("C", "medium_lived");  // unknown: a zero entry
  // Entry fields run ultra short, short, long: A had two short and one long, giving {0, 2, 1}.
  EXPECT_EQ(collector.Snapshot(), (Entries{{"A", {0, 2, 1}}, {"B", {1, 0, 0}}, {"C", {0, 0, 0}}}));
}

TEST(TalvexMetricsCollectorTest, PublishDeliversAndRemovesWhatWasDelivered) {
  TalvexMetricsCollector collector;
  collector.Inc("A", kShortLived);
  collector.Inc("C", "other");
  Entries delivered;
  ASSERT_TRUE(collector
                  .Publish([&](const std::string& id, const TalvexMetricsEntry& entry) {
                    delivered[id] = entry;
                    return base::Ok();
                  })
                  .has_value());
  // The all-zero entry of C is delivered and removed like the others.
  EXPECT_EQ(delivered, (Entries{{"A", {0, 1, 0}}, {"C", {0, 0, 0}}}));
  EXPECT_TRUE(collector.Snapshot().empty());
}

TEST(TalvexMetricsCollectorTest, CountsArrivingDuringPublishAreKept) {
  TalvexMetricsCollector collector;
  collector.Inc("A", kShortLived);
  collector.Inc("A", kShortLived);
  collector.Inc("A", kLongLived);
  ASSERT_TRUE(collector
                  .Publish([&](const std::string& id, const TalvexMetricsEntry& entry) {
                    EXPECT_EQ(entry, (TalvexMetricsEntry{0, 2, 1}));
                    collector.Inc(id, kShortLived);  // no lock is held while publishing
                    return base::Ok();
                  })
                  .has_value());
  // Only what was delivered is taken away: {0, 2, 1} was handed out, one short-lived count came in
  // meanwhile, and {0, 1, 0} remains. Dropping the whole entry after delivery would lose that
  // count.
  EXPECT_EQ(collector.Snapshot(), (Entries{{"A", {0, 1, 0}}}));
}

TEST(TalvexMetricsCollectorTest, FailureStopsAndKeepsUndeliveredCounts) {
  TalvexMetricsCollector collector;
  for (const char* id : {"A", "B", "C"}) collector.Inc(id, kLongLived);
  // A now holds two long-lived counts, B and C one each.
  collector.Inc("A", kLongLived);
  std::vector<std::string> called;
  base::Status status = collector.Publish([&](const std::string& id, const TalvexMetricsEntry&) {
    called.push_back(id);
    return id == "B" ? base::Status(base::Fail("control plane down")) : base::Ok();
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "control plane down");
  // Entries are offered in id order and the first error ends the run, so C is not tried. A was
  // accepted and is gone; B and C stay for a later publish.
  EXPECT_EQ(called, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(collector.Snapshot(), (Entries{{"B", {0, 0, 1}}, {"C", {0, 0, 1}}}));
}

TEST(TalvexMetricsCollectorTest, EmptyPublishCallsNothing) {
  TalvexMetricsCollector collector;
  int calls = 0;
  EXPECT_TRUE(collector
                  .Publish([&](const std::string&, const TalvexMetricsEntry&) {
                    ++calls;
                    return base::Ok();
                  })
                  .has_value());
  EXPECT_EQ(calls, 0);
}

// Every count is delivered exactly once, however Inc and Publish interleave.
TEST(TalvexMetricsCollectorTest, ConcurrentIncAndPublishLoseNothing) {
  TalvexMetricsCollector collector;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Number of counting threads still at work; the publisher loops until it reaches zero.
  std::atomic<int> running{kThreads};
  std::mutex mu;
  Entries delivered;
  auto publish = [&] {
    return collector.Publish([&](const std::string& id, const TalvexMetricsEntry& entry) {
      std::lock_guard lock(mu);
      // Adds instead of assigning, because the same id can be delivered in many publishes.
      delivered[id].ultra_short_lived += entry.ultra_short_lived;
      delivered[id].short_lived += entry.short_lived;
      delivered[id].long_lived += entry.long_lived;
      return base::Ok();
    });
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string_view types[] = {kUltraShortLived, kShortLived, kLongLived};
      for (int i = 0; i < kPerThread; ++i) {
        // Within one thread an id always gets the same class: for t = 0, id-0 is ultra short, id-1
        // short and id-2 long. With t = 1 the classes shift by one, so across the threads each id
        // receives all three.
        collector.Inc(base::Sprintf("id-%d", i % 3), types[(i + t) % 3]);
      }
      --running;
    });
  }
  std::thread publisher([&] {
    while (running > 0) ASSERT_TRUE(publish().has_value());
  });
  for (auto& thread : threads) thread.join();
  publisher.join();
  // The publisher may leave its loop with counts still pending, so one more publish after the
  // joins collects the rest.
  ASSERT_TRUE(publish().has_value());
  EXPECT_TRUE(collector.Snapshot().empty());
  uint64_t total = 0;
  for (const auto& [id, entry] : delivered) {
    total += entry.ultra_short_lived + entry.short_lived + entry.long_lived;
  }
  // 4 threads × 2000 calls = 8000 counts; a lost count would lower the sum and a repeated one
  // would raise it.
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace morwick::signer
