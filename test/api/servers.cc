/*
 * Starts each recorded runnable as a background task, polls the readiness checks until they pass,
 * and stops the tasks in reverse order on destruction. The port lookup searches the same recorded
 * runnables for a server that has one. Requests go out through a curl process, whose output is
 * split into body and status.
 */
#include "api/servers.h"

#include <gtest/gtest.h>

#include <thread>

namespace morwick::api::testing {

Running::Running(RecordingManager& manager, const std::vector<std::string>& checks)
    : manager_(manager) {
  for (auto& runnable : manager.runnables) {
    tasks_.push_back(std::make_unique<morwick::testing::Background>(runnable));
  }
  for (const std::string& check : checks) {
    bool ready = false;
    // 1000 tries with 10 ms sleeps allow a check about ten seconds. Running out records a test
    // failure, but the constructor still returns.
    for (int i = 0; i < 1000 && !ready; ++i) {
      ready = manager.Check(check).has_value();
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ready) << check;
  }
}

Running::~Running() {
  // Servers first, then what they depend on.
  for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) (*it)->Stop();
}

int Running::port() const {
  for (auto& runnable : manager_.runnables) {
    if (auto server = std::dynamic_pointer_cast<runtime::Server>(runnable)) {
      if (auto port = server->Port()) return *port;
    }
  }
  return 0;
}

CurlResult CurlPost(const std::string& url, const std::string& args, const std::string& body,
                    const std::vector<std::string>& headers) {
  TempFile data(body);
  std::string command = "curl -s --max-time 20 -X POST -w '\\n%{http_code}' " + args;
  for (const std::string& header : headers) command += " -H '" + header + "'";
  command += " --data-binary @" + data.path() + " '" + url + "' 2>/dev/null";
  std::string out = Shell(command);
  CurlResult result;
  // The -w format adds a newline and the status code after the body, so the last newline is the
  // split: "a\nb\n200" gives body "a\nb" and status 200.
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return result;
  result.status = std::atoi(out.c_str() + nl + 1);
  result.body = out.substr(0, nl);
  return result;
}

}  // namespace morwick::api::testing
