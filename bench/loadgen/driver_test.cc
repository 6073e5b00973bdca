#include "loadgen/driver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace morwick::loadgen {
namespace {

using std::chrono::milliseconds;

// Answers each request after 1 ms on a thread of its own, except the request
// numbered `stall_at`, which takes `stall`; requests numbered from `fail_from` on fail.
class FakeChannel final : public Channel {
 public:
  FakeChannel(int stall_at, milliseconds stall, int fail_from = 1 << 30)
      : stall_at_(stall_at), stall_(stall), fail_from_(fail_from), worker_([this] { Work(); }) {}
  ~FakeChannel() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  void Send(Done done) override {
    {
      std::lock_guard lock(mu_);
      pending_ = std::move(done);
    }
    wake_.notify_all();
  }

 private:
  void Work() {
    for (int n = 0;; ++n) {
      Done done;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stop_ || pending_; });
        if (stop_) return;
        done = std::move(*pending_);
        pending_.reset();
      }
      std::this_thread::sleep_for(n == stall_at_ ? stall_ : milliseconds(1));
      Answer answer;
      if (n >= fail_from_) {
        answer.error = "http_503";
        answer.detail = "overloaded " + std::to_string(n % 5);
      }
      done(std::move(answer));
    }
  }

  const int stall_at_;
  const milliseconds stall_;
  const int fail_from_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<Done> pending_;
  bool stop_ = false;
  std::thread worker_;
};

TEST(DriveTest, OpenLoopChargesTheStallToEveryRequestBehindIt) {
  // 100 requests per second for one second; request 20 stalls for 400 ms, so about
  // 40 intended starts fall into the stall. Counted from their intended starts, more
  // than 10% of the requests wait over 100 ms; a closed loop sees one slow request.
  Schedule schedule{.warmup = milliseconds(0), .duration = milliseconds(1000), .rate = 100};
  std::vector<std::shared_ptr<Channel>> channels = {
      std::make_shared<FakeChannel>(20, milliseconds(400))};
  Report open = Drive(channels, schedule);
  // On a busy machine the last few intended starts may still wait when the window
  // closes: they count as backlog, never as another failure.
  EXPECT_EQ(open.errors, open.errors_by_kind["backlog"]);
  EXPECT_GE(open.ok, 90u);
  EXPECT_GE(open.p90_ms, 100);
  EXPECT_LT(open.p50_ms, 100);

  schedule.rate = 0;
  channels = {std::make_shared<FakeChannel>(20, milliseconds(400))};
  const Report closed = Drive(channels, schedule);
  EXPECT_LT(closed.p99_ms, 100);
  EXPECT_GE(closed.max_ms, 400);
}

TEST(DriveTest, CountsFailuresByKindAndWhatTheOpenLoopCouldNotSend) {
  // Closed loop: requests from 3 on fail, each by its kind.
  Schedule schedule{.warmup = milliseconds(0), .duration = milliseconds(200)};
  Report r = Drive({std::make_shared<FakeChannel>(-1, milliseconds(0), 3)}, schedule);
  EXPECT_EQ(r.ok, 3u);
  EXPECT_GE(r.errors, 20u);
  EXPECT_EQ(r.errors_by_kind, (std::map<std::string, uint64_t>{{"http_503", r.errors}}));
  // The details of a kind seen most often are its samples, with their counts.
  ASSERT_EQ(r.error_samples["http_503"].size(), 3u);
  uint64_t counted = 0;
  for (const std::string& sample : r.error_samples["http_503"]) {
    EXPECT_NE(sample.find("x overloaded "), std::string::npos) << sample;
    counted += std::stoull(sample);
  }
  EXPECT_GE(counted, r.errors * 3 / 5);  // five details in turn: the top three

  // Open loop: the first answer takes 600 ms of a 500 ms window, so every later
  // intended start queues behind it and is never sent.
  schedule = {.warmup = milliseconds(0), .duration = milliseconds(500), .rate = 100};
  r = Drive({std::make_shared<FakeChannel>(0, milliseconds(600))}, schedule);
  EXPECT_EQ(r.ok, 1u);
  EXPECT_GE(r.p50_ms, 600);
  EXPECT_GE(r.errors_by_kind["backlog"], 40u);
  EXPECT_EQ(r.errors, r.errors_by_kind["backlog"]);
}

TEST(PercentileTest, NearestRank) {
  std::vector<uint32_t> sorted;
  for (uint32_t i = 1; i <= 1000; ++i) sorted.push_back(i);
  EXPECT_EQ(Percentile(sorted, 0.5), 500u);
  EXPECT_EQ(Percentile(sorted, 0.99), 990u);
  EXPECT_EQ(Percentile(sorted, 0.999), 999u);
  EXPECT_EQ(Percentile(sorted, 1.0), 1000u);
  EXPECT_EQ(Percentile({7}, 0.999), 7u);
  EXPECT_EQ(Percentile({}, 0.5), 0u);
}

}  // namespace
}  // namespace morwick::loadgen
