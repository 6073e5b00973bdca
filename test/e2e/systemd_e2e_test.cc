// The systemd unit's command line, run the way the unit runs it: as its user, with
// only its ambient capability and memory locking on, against the Kova emulator and a
// SoftHSM2 token, with a notify socket standing in for systemd. Needs root (to become
// the unit's user); skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/stack.h"
#include "testing/notify_socket.h"

namespace morwick::e2e {
namespace {

using ::testing::HasSubstr;

// The [Service] settings of the unit, by name (the last one of a repeated name).
std::map<std::string, std::string> UnitSettings(const std::string& path) {
  std::map<std::string, std::string> settings;
  std::istringstream lines(Slurp(path));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// "CAP_IPC_LOCK" as setpriv names it: "ipc_lock".
std::string SetprivCapability(std::string cap) {
  cap = cap.substr(4);
  std::transform(cap.begin(), cap.end(), cap.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return cap;
}

class SystemdUnitE2ETest : public KovaStack {};

TEST_F(SystemdUnitE2ETest, NotifiesReadyReloadingAndStoppingAsTheUnitsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the unit's command as its user";
  std::map<std::string, std::string> unit =
      UnitSettings(MORWICK_SOURCE_DIR "/debian/morwick.service");
  ASSERT_EQ(unit["Type"], "notify");
  const std::string user = unit["User"];
  ASSERT_FALSE(user.empty());
  if (::getpwnam(user.c_str()) == nullptr) {
    ASSERT_EQ(keys::testing::RunCommand("useradd --system --user-group --no-create-home "
                                        "--home-dir /nonexistent --shell /usr/sbin/nologin " +
                                        user),
              0);
  }
  const passwd* account = ::getpwnam(user.c_str());
  ASSERT_NE(account, nullptr);

  StartEmulator(Document());
  const std::string config = WriteConfig();
  // The unit's user reads the configuration and key and writes the token.
  ASSERT_EQ(keys::testing::RunCommand("chown -R " + user + ": " + dir_), 0);
  morwick::testing::NotifySocket notify(dir_ + "/notify.sock");
  ASSERT_TRUE(notify.bound());

  // ExecStart with the built binary and this test's configuration, through the
  // unit's user, capabilities and memory-lock limit.
  std::vector<std::string> exec = Words(unit["ExecStart"]);
  ASSERT_EQ(exec.at(0), "/usr/bin/morwick");
  std::vector<std::string> args(exec.begin() + 1, exec.end());
  std::replace(args.begin(), args.end(), std::string("/etc/morwick/config.yaml"), config);
  const std::string cap = SetprivCapability(unit["AmbientCapabilities"]);
  ASSERT_EQ(unit["CapabilityBoundingSet"], unit["AmbientCapabilities"]);
  ASSERT_EQ(unit["LimitMEMLOCK"], "infinity");
  std::vector<std::string> wrapper = {"setpriv",
                                      "--reuid=" + user,
                                      "--regid=" + user,
                                      "--init-groups",
                                      "--inh-caps=-all,+" + cap,
                                      "--ambient-caps=-all,+" + cap,
                                      "--bounding-set=-all,+" + cap,
                                      "--"};
  // LimitMEMLOCK=infinity where this machine lets root raise the limit (it needs
  // CAP_SYS_RESOURCE); with CAP_IPC_LOCK mlockall ignores the limit either way.
  const std::string unlimited = "--memlock=unlimited:unlimited";
  if (keys::testing::RunCommand("prlimit " + unlimited + " true") == 0) {
    wrapper.insert(wrapper.begin(), {"prlimit", unlimited});
  } else {
    std::cout << "the memory-lock limit stays as it is: raising it is not permitted here\n";
  }
  auto morwick = Launch(args, 0, {"NOTIFY_SOCKET=" + dir_ + "/notify.sock"}, wrapper);

  // READY=1 once the readiness checks pass, after a status line naming the intermediate.
  ASSERT_TRUE(Eventually([&] { return notify.Find("READY=1") >= 0 || !morwick->Running(); },
                         std::chrono::seconds(60)))
      << Log();
  ASSERT_TRUE(morwick->Running()) << Log();
  const int ready = notify.Find("READY=1");
  EXPECT_TRUE(Ready());
  const int status = notify.Find("STATUS=serving with intermediate \"e2e-node7");
  EXPECT_GE(status, 0) << ::testing::PrintToString(notify.Messages());
  EXPECT_LT(status, ready);
  // It runs as the unit's user with exactly the one capability, memory locked.
  const std::string proc = Slurp("/proc/" + std::to_string(morwick->pid()) + "/status");
  EXPECT_THAT(proc, HasSubstr("\nUid:\t" + std::to_string(account->pw_uid) + "\t"));
  EXPECT_THAT(proc, HasSubstr("\nCapEff:\t0000000000004000\n"));  // CAP_IPC_LOCK only
  // (The sanitizers' shadow memory cannot be locked.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_THAT(proc, ::testing::Not(HasSubstr("\nVmLck:\t       0 kB")));
#endif

  // SIGHUP (ExecReload): RELOADING=1 with the monotonic time, then READY=1 again.
  morwick->Signal(SIGHUP);
  int reloading = -1;
  ASSERT_TRUE(Eventually([&] { return (reloading = notify.Find("RELOADING=1", ready)) >= 0; },
                         std::chrono::seconds(30)));
  EXPECT_THAT(notify.Messages()[reloading], HasSubstr("\nMONOTONIC_USEC="));
  ASSERT_TRUE(
      Eventually([&] { return notify.Find("READY=1", reloading) >= 0; }, std::chrono::seconds(60)))
      << Log();

  // SIGTERM: STOPPING=1, then a clean exit.
  const int before_stop = static_cast<int>(notify.Messages().size());
  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
  EXPECT_GE(notify.Find("STOPPING=1", before_stop), 0)
      << ::testing::PrintToString(notify.Messages());
}

}  // namespace
}  // namespace morwick::e2e
