/*
 * Runs a file watcher against real files in a temporary directory. The fixture registers the
 * watcher with a manager that only records, subscribes through Ch() and then runs Start() on its
 * own thread, so a test changes files on disk and looks for the outcome in the signal or the
 * captured log. The relative-path test builds the same chain by hand, because it has to switch the
 * working directory around the registration.
 */
#include "runtime/fsnotify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/log_capture.h"

namespace morwick::runtime {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Collects the runnables added to it; nothing runs them.
class RecordingManager : public Interface {
 public:
  base::Status Add(std::shared_ptr<Runnable> runnable) override {
    runnables.push_back(std::move(runnable));
    return base::Ok();
  }
  base::Status AddReadyzCheck(std::string, ReadyzChecker) override { return base::Ok(); }
  base::Status Start(const base::Context&) override { return base::Ok(); }
  std::vector<std::shared_ptr<Runnable>> runnables;
};

class FsNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morwick-fsnotify-XXXXXX";
    dir_ = mkdtemp(tmpl);
    watched_ = dir_ + "/watched.pem";
    // Written before the registration, so this first write is not a change that a test could see.
    std::ofstream(watched_) << "one";
    auto [logger, capture] = testing::CapturingLogger();
    capture_ = capture;
    auto watcher = FsNotify::Register(logger, manager_, {watched_, dir_ + "/missing/x.pem"});
    ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
    watcher_ = *watcher;
    signal_ = watcher_->Ch();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The thread takes its own copy of ctx, as the local one ends with SetUp. It writes result_,
    // which may be read only after the join.
    run_ = std::thread([this, ctx = ctx] { result_ = watcher_->Start(ctx); });
  }
  void TearDown() override {
    cancel_();
    if (run_.joinable()) run_.join();
    EXPECT_TRUE(result_.has_value());
    fs::remove_all(dir_);
  }

  // Whether a signal arrives within `wait`.
  bool Signalled(milliseconds wait = milliseconds(2000)) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), wait);
    // A false answer costs the whole wait, so the test that expects silence passes a short one.
    const bool got = signal_->Receive(ctx).has_value();
    cancel();
    return got;
  }

  std::string dir_;
  std::string watched_;
  RecordingManager manager_;
  std::shared_ptr<testing::LogCapture> capture_;
  std::shared_ptr<FsNotify> watcher_;
  std::shared_ptr<ChangeSignal> signal_;
  base::CancelFunc cancel_;
  std::thread run_;
  base::Status result_;
};

TEST_F(FsNotifyTest, RegistersWithTheManagerAndSkipsMissingDirectories) {
  ASSERT_EQ(manager_.runnables.size(), 1u);
  EXPECT_EQ(manager_.runnables[0], watcher_);
  auto skipped = capture_->Find("skipping watching non-existent directory");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].values["file"], dir_ + "/missing/x.pem");
}

TEST_F(FsNotifyTest, SignalsChangesOfWatchedFilesOnly) {
  std::ofstream(dir_ + "/other.pem") << "x";  // another file in the same directory
  chmod(watched_.c_str(), 0600);              // permissions only
  EXPECT_FALSE(Signalled(milliseconds(300)));

  // The temporary stream truncates, writes and closes within this statement, which can raise
  // several file events for one change.
  std::ofstream(watched_) << "two";
  EXPECT_TRUE(Signalled());

  // Replacing the file by a rename counts as well.
  std::ofstream(dir_ + "/next.tmp") << "three";
  fs::rename(dir_ + "/next.tmp", watched_);
  EXPECT_TRUE(Signalled());
  auto events = capture_->Find("watched file event");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().values["file"], watched_);
}

TEST_F(FsNotifyTest, BurstsCollapseIntoOnePendingSignalPerSubscriber) {
  // A second subscriber has its own pending signal: taking the one of signal_ leaves this one in
  // place.
  auto second = watcher_->Ch();
  for (int i = 0; i < 5; ++i) std::ofstream(watched_) << i;
  // Give the watcher time to see all of them.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(signal_->TryReceive());
  EXPECT_FALSE(signal_->TryReceive());
  EXPECT_TRUE(second->TryReceive());
  EXPECT_FALSE(second->TryReceive());
}

TEST(FsNotifyRelativeTest, RelativePathsAreWatchedAbsolute) {
  char tmpl[] = "/tmp/morwick-fsnotify-rel-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  RecordingManager manager;
  auto watcher = FsNotify::Register(log::Logger(), manager, {"./sub/../f.pem"});
  // Restored before the assertion, whose early return would leave later tests in the wrong
  // directory. Start() runs after this, so the path must have been made absolute during
  // Register(). As sub does not exist, "./sub/../f.pem" has to be reduced to f.pem to be found.
  fs::current_path(previous);
  ASSERT_TRUE(watcher.has_value());
  auto signal = (*watcher)->Ch();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { EXPECT_TRUE((*watcher)->Start(ctx).has_value()); });
  std::ofstream(dir + "/f.pem") << "x";
  auto [wait, stop_wait] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  EXPECT_TRUE(signal->Receive(wait).has_value());
  stop_wait();
  cancel();
  run.join();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace morwick::runtime
