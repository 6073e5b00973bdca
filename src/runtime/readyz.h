// The readiness registry and its /readyz endpoint.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "runtime/http.h"
#include "runtime/runnable.h"
#include "runtime/server.h"

namespace morwick::runtime {

// A readiness check: success means ready.
using Checker = std::function<base::Status()>;

// The outcome of one readiness check. A check whose error is of the kind Degraded
// passes: the component serves, with a fault worth showing.
struct CheckResult {
  enum class State { kOk, kDegraded, kFailed };
  std::string name;
  State state = State::kOk;
  std::string message;  // the check's error; empty when it passed cleanly
};

// Whether `results` make the process ready: no check failed.
bool AllPass(const std::vector<CheckResult>& results);

// Named readiness checks and the HTTP server that reports them on "/readyz".
// Thread safety: AddCheck is safe for concurrent use; checks are registered during
// assembly and only read by the handler afterwards. Checkers run on request tasks
// and must be safe for concurrent use.
class Readyz : public Runnable {
 public:
  // The server listens on TCP `port` once started (0 chooses a free port).
  Readyz(const log::Logger& logger, int port);

  // Registers `checker`; a taken name gets " (duplicate)" appended until it is free.
  void AddCheck(std::string name, Checker checker);
  // Runs every check once; results in name order.
  std::vector<CheckResult> Evaluate() const;
  // Runs the readiness server until `ctx` ends.
  base::Status Start(const base::Context& ctx) override;
  const Server& server() const { return *server_; }

  // Answers a readiness request: 200 or 500, the failed checks (and in verbose mode,
  // with the query parameter "verbose", the passing ones too), then the verdict line.
  // A degraded check is listed in both modes as "[!]<name> degraded: <error>".
  HttpResponse Handle(const HttpRequest& request) const;

 private:
  log::Logger logger_;
  mutable std::mutex mu_;
  std::shared_ptr<Server> server_;
  std::map<std::string, Checker> checks_;  // guarded by mu_; names in byte order
};

}  // namespace morwick::runtime
