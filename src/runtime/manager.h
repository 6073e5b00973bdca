// The runnable manager: runs every long-running component of one agent run together,
// stops them all as soon as one returns, and owns the readiness endpoint.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "runtime/http.h"
#include "runtime/runnable.h"

namespace morwick::runtime {

// The kind of a readiness error that reports a fault of a component that still
// serves (for example with keys kept from an earlier fetch): the check passes, and
// /readyz shows the error.
struct Degraded {};

// The manager as the rest of the agent sees it.
// Thread safety: all operations are safe for concurrent use.
class Interface {
 public:
  // A readiness check as components register it; called with an empty request.
  using ReadyzChecker = std::function<base::Status(const HttpRequest&)>;

  virtual ~Interface() = default;
  // Appends a runnable. Fails with "unable to add runnable to manager, manager is
  // already started" once Start has been called.
  virtual base::Status Add(std::shared_ptr<Runnable> runnable) = 0;
  // Registers a named readiness check for /readyz.
  virtual base::Status AddReadyzCheck(std::string name, ReadyzChecker checker) = 0;
  // Starts every runnable on its own task with one shared context (the readiness server
  // first), cancels that context when any of them returns, waits for all of them and
  // returns "error running manager: " followed by the failures joined by "; ".
  // A second call fails with "unable to start manager, manager is already started".
  virtual base::Status Start(const base::Context& ctx) = 0;
};

// A manager whose readiness server will listen on TCP `readyz_port`. Its checks are
// also served as the metric morwick_readyz_check for as long as the manager lives.
// When `on_ready` is set, a started manager calls it once, when its checks first pass.
std::unique_ptr<Interface> New(const log::Logger& logger, int readyz_port,
                               std::function<void()> on_ready = nullptr);

}  // namespace morwick::runtime
