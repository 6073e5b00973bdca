/*
 * Tests the signal supervisor from outside, as a real process, and the messages sent to the
 * service manager. Helper starts the helper program with pipes on its standard input and output;
 * tests wait for a line, send a signal, then check the collected lines and the exit code.
 * ServiceManager provides a notify socket and must exist before a Helper is started, because the
 * child takes NOTIFY_SOCKET from the environment at that point.
 */
#include "process/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process/service_notify.h"
#include "testing/notify_socket.h"

namespace morwick::process {
namespace {

// The helper program running a flow under the supervisor, with its standard input
// and output connected to the test.
class Helper {
 public:
  // The mode becomes the helper's first argument. "slow" and "failing" change how a canceled run
  // ends; another word, such as "fast", lets it return success at once.
  explicit Helper(const char* mode) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const char* path = SIGNAL_HELPER_PATH;
      ::execl(path, path, mode, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps just these two ends. With its copy of the output's write end closed,
    // reading reports end of file once the helper is gone.
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Helper() {
    // A test that stops at a failed assertion may leave the helper running, so it is killed and
    // reaped here. After ExitCode() the pid may belong to another process and must not be
    // signaled.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdin_);
    ::close(stdout_);
  }

  // Waits until `count` lines in all contain `text`; a generous limit only guards
  // against a hang.
  bool WaitForLines(const std::string& text, int count = 1) {
    // Lines from earlier waits count too, so a test waiting for a repeated message passes a rising
    // count.
    while (Count(text) < count) {
      struct pollfd pfd {
        stdout_, POLLIN, 0
      };
      // The limit of 30 seconds applies to each wait for data, not to the whole call.
      if (::poll(&pfd, 1, 30000) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof(buf));
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
      // A read may end in the middle of a line. The unfinished tail stays in pending_ and is not
      // counted until its newline arrives.
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
      }
    }
    return true;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  // A failed assertion in this function returns from it alone; the calling test goes on.
  void Signal(int signal) { ASSERT_EQ(::kill(pid_, signal), 0); }
  void Release() { ASSERT_EQ(::write(stdin_, "\n", 1), 1); }
  // The exit code, or -1 when the helper did not exit normally.
  int ExitCode() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Set so that the destructor neither signals nor waits for a process that has already been
    // collected.
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

constexpr char kGraceful[] = "\"received signal, shutting down gracefully...\"";

TEST(SignalsTest, HangUpRunsTheFlowAgainAndTerminateStopsIt) {
  Helper helper("fast");
  ASSERT_TRUE(helper.WaitForLines("run 1"));
  helper.Signal(SIGHUP);
  ASSERT_TRUE(helper.WaitForLines("run 2")) << helper.Output();
  EXPECT_EQ(helper.Count("\"received SIGHUP, hot reloading...\" logger=\"signals\""), 1);
  EXPECT_EQ(helper.Count("canceled 1"), 1);
  helper.Signal(SIGTERM);
  ASSERT_TRUE(helper.WaitForLines("exited")) << helper.Output();
  EXPECT_EQ(helper.ExitCode(), 0);
  EXPECT_EQ(helper.Count(std::string(kGraceful) + " logger=\"signals\" signal=\"terminated\""), 1);
  EXPECT_EQ(helper.Count("run 3"), 0);
}

// A run that fails because the reload cancelled it runs again; a run that fails after
// a termination signal ends the process with its error.
TEST(SignalsTest, RunFailingFromItsReloadRunsAgain) {
  Helper helper("failing");
  // Runs 1 and 2 each end with an error caused by the hangup, and each is logged and followed by a
  // new run.
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(helper.WaitForLines("run " + std::to_string(run))) << helper.Output();
    helper.Signal(SIGHUP);
  }
  ASSERT_TRUE(helper.WaitForLines("run 3")) << helper.Output();
  EXPECT_EQ(helper.Count("\"run ended by the reload\" logger=\"signals\" "
                         "err=\"while fetching: context canceled\""),
            2)
      << helper.Output();
  helper.Signal(SIGTERM);
  ASSERT_TRUE(helper.WaitForLines("failed")) << helper.Output();
  EXPECT_EQ(helper.ExitCode(), 2);
}

// The slow run gets no input line, so it never returns and the signals pile up on one shutdown.
TEST(SignalsTest, FourthTerminationSignalForcesExit) {
  Helper helper("slow");
  ASSERT_TRUE(helper.WaitForLines("run 1"));
  helper.Signal(SIGTERM);
  for (int i = 1; i <= 2; ++i) {
    // Waits for each signal to be logged before sending the next, since the kernel merges equal
    // signals that are still pending.
    ASSERT_TRUE(helper.WaitForLines(kGraceful, i)) << helper.Output();
    helper.Signal(i == 1 ? SIGINT : SIGTERM);
  }
  ASSERT_TRUE(helper.WaitForLines(kGraceful, 3)) << helper.Output();
  EXPECT_EQ(helper.Count("signal=\"interrupt\""), 1);
  helper.Signal(SIGTERM);
  // The helper's own main returns 0 or 2, so 1 shows that the supervisor ended the process.
  EXPECT_EQ(helper.ExitCode(), 1);
  // No line has this text, so the call reads on to end of file and returns false, which is
  // expected here.
  helper.WaitForLines("never");  // collect the rest of the output
  EXPECT_EQ(helper.Count("\"force closing\" logger=\"signals\" err=\"received signal\" "
                         "signal=\"terminated\""),
            1)
      << helper.Output();
  EXPECT_EQ(helper.Count("exited"), 0);
}

TEST(SignalsTest, HangUpDuringShutdownIsNotCountedButRunsTheFlowAgain) {
  Helper helper("slow");
  ASSERT_TRUE(helper.WaitForLines("run 1"));
  // TERM, TERM, HUP, TERM: three termination signals, so no forced exit.
  const int signals[] = {SIGTERM, SIGTERM, SIGHUP, SIGTERM};
  for (int i = 0; i < 4; ++i) {
    helper.Signal(signals[i]);
    // The hangup logs the graceful message as well, so the number of lines follows all signals
    // sent, not just the termination signals.
    ASSERT_TRUE(helper.WaitForLines(kGraceful, i + 1)) << helper.Output();
  }
  // Then a HUP as the last signal: the stopped flow runs again.
  helper.Signal(SIGHUP);
  ASSERT_TRUE(helper.WaitForLines(kGraceful, 5)) << helper.Output();
  helper.Release();
  ASSERT_TRUE(helper.WaitForLines("run 2")) << helper.Output();
  EXPECT_EQ(helper.Count("force closing"), 0);
  // The fourth SIGTERM to this process, after three during run 1. It still ends with exit code 0,
  // so the count starts again with the new run.
  helper.Signal(SIGTERM);
  ASSERT_TRUE(helper.WaitForLines("canceled 2"));
  helper.Release();
  ASSERT_TRUE(helper.WaitForLines("exited")) << helper.Output();
  EXPECT_EQ(helper.ExitCode(), 0);
}

// The notify socket of a test, in a directory of its own, named in NOTIFY_SOCKET while
// it lives (children started meanwhile inherit it).
class ServiceManager {
 public:
  ServiceManager() { ::setenv("NOTIFY_SOCKET", socket_.path().c_str(), 1); }
  ~ServiceManager() {
    ::unsetenv("NOTIFY_SOCKET");
    std::filesystem::remove_all(dir_);
  }
  std::string Next() { return socket_.Next(); }

 private:
  // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
  // string literal. This member must stay declared above socket_, whose path is built from it.
  const std::string dir_ = [] {
    char dir[] = "/tmp/notify-XXXXXX";
    return std::string(::mkdtemp(dir));
  }();
  morwick::testing::NotifySocket socket_{dir_ + "/notify.sock"};
};

TEST(ServiceNotifyTest, SendsEachStateAsOneDatagram) {
  ServiceManager manager;
  NotifyReady();
  EXPECT_EQ(manager.Next(), "READY=1");
  NotifyReloading();
  // Both assignments have to arrive in a single datagram, which the newline inside the pattern
  // checks.
  EXPECT_THAT(manager.Next(), ::testing::MatchesRegex("RELOADING=1\nMONOTONIC_USEC=[0-9]+"));
  NotifyStopping();
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  NotifyStatus("serving with intermediate \"x\"");
  EXPECT_EQ(manager.Next(), "STATUS=serving with intermediate \"x\"");
}

TEST(ServiceNotifyTest, SupervisorTellsReloadingAtHangUpAndStoppingAtTerminate) {
  // Declared before the helper so that the child inherits the socket's name and is gone before the
  // directory is removed.
  ServiceManager manager;
  Helper helper("fast");
  ASSERT_TRUE(helper.WaitForLines("run 1"));
  helper.Signal(SIGHUP);
  // Messages are read in the order they were sent: the state change first, then the status text
  // that describes it.
  EXPECT_THAT(manager.Next(), ::testing::StartsWith("RELOADING=1\n"));
  EXPECT_THAT(manager.Next(), ::testing::StartsWith("STATUS=reloading"));
  ASSERT_TRUE(helper.WaitForLines("run 2")) << helper.Output();
  helper.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_THAT(manager.Next(), ::testing::StartsWith("STATUS=stopping"));
  ASSERT_TRUE(helper.WaitForLines("exited")) << helper.Output();
  EXPECT_EQ(helper.ExitCode(), 0);
}

}  // namespace
}  // namespace morwick::process
