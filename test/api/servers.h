// Runs what a Register call added to a recording manager, and talks to it with curl.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/fixture.h"
#include "runtime/server.h"
#include "testing/background.h"

namespace morwick::api::testing {

// Starts every recorded runnable and waits until the named readiness checks pass.
class Running {
 public:
  Running(RecordingManager& manager, const std::vector<std::string>& checks);
  ~Running();
  // The TCP port of the first listening server.
  int port() const;

 private:
  RecordingManager& manager_;
  std::vector<std::unique_ptr<morwick::testing::Background>> tasks_;
};

struct CurlResult {
  int status = 0;  // 0 when no answer came
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// POSTs `body` with curl; `args` carry the connection (--unix-socket, --cacert, ...).
CurlResult CurlPost(const std::string& url, const std::string& args, const std::string& body,
                    const std::vector<std::string>& headers = {"Content-Type: application/json"});

}  // namespace morwick::api::testing
