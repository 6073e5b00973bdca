/*
 * Checks the error given when memory locking is not permitted, and the text forms of the version
 * record. The locking test forks a child that drops the capability and sends its result back
 * through a pipe, leaving the test process unchanged. The version test compares the dump, YAML and
 * JSON forms of a fixed record, then looks at the details of the running build.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "process/mlock.h"
#include "process/version.h"

namespace morwick::process {
namespace {

using ::testing::StartsWith;

// Without CAP_IPC_LOCK in the permitted set, locking fails with the advice text.
// Runs in a child process because dropping a capability cannot be undone.
TEST(MlockTest, RefusesWithoutCapability) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    cap_t caps = cap_get_proc();
    const cap_value_t ipc_lock[] = {CAP_IPC_LOCK};
    // The kernel refuses an effective capability that is not permitted, so the flag must be
    // cleared in both sets or cap_set_proc fails.
    cap_set_flag(caps, CAP_PERMITTED, 1, ipc_lock, CAP_CLEAR);
    cap_set_flag(caps, CAP_EFFECTIVE, 1, ipc_lock, CAP_CLEAR);
    // Exit status 3 tells the parent to skip the test. _exit avoids running the exit handlers and
    // flushing the buffers inherited from the test program.
    if (cap_set_proc(caps) != 0) ::_exit(3);
    const base::Status status = HandleMlockAll();
    const std::string text = status ? "ok" : status.error().message();
    [[maybe_unused]] ssize_t n = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[1024];
  // Reads until end of file, which comes only once the write ends in both processes are closed;
  // hence the parent closes its own first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot change capabilities here";
  EXPECT_EQ(text,
            "failed to set IPC_LOCK: not permitted; You may need to enable this capability on the "
            "Morwick binary with `sudo setcap CAP_IPC_LOCK=+p`. Alternatively, pass "
            "`--disable-mlock` to disable mlock (which can be a security issue).");
}

TEST(VersionTest, Forms) {
  const Version v{"v1.9.1",     "0123456789abcdef0123456789abcdef01234567", "", "12.2.0", "gcc",
                  "linux/amd64"};
  EXPECT_EQ(
      v.Dump(),
      "Version{GitVersion:\"v1.9.1\", GitCommit:\"0123456789abcdef0123456789abcdef01234567\", "
      "GitTreeState:\"\", ToolchainVersion:\"12.2.0\", Compiler:\"gcc\", "
      "Platform:\"linux/amd64\"}");
  EXPECT_EQ(v.ToYAML(),
            "gitversion: v1.9.1\ngitcommit: 0123456789abcdef0123456789abcdef01234567\n"
            "gittreestate: \"\"\ntoolchainversion: 12.2.0\ncompiler: gcc\nplatform: linux/amd64\n");
  // ordered_json keeps the keys in document order. The plain json type would sort them and hide a
  // change of order.
  const auto json = nlohmann::ordered_json::parse(v.ToJSON());
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("gitVersion", "gitCommit", "gitTreeState",
                                           "toolchainVersion", "compiler", "platform"));
  EXPECT_THAT(v.ToJSON(), StartsWith("{\n  \"gitVersion\": \"v1.9.1\",\n"));
  // The version text comes from the build, not from the record.
  EXPECT_EQ(v.UserAgent(), "morwick/" + Info().String());
  EXPECT_EQ(Info().platform, "linux/amd64");
}

}  // namespace
}  // namespace morwick::process
