// Test helpers of the authenticator tests: a manager that records what components
// register, and a runnable run on a thread of its own.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "runtime/manager.h"

namespace morwick::auth::testing {

// Keeps what components register instead of running them.
class RecordingManager final : public runtime::Interface {
 public:
  base::Status Add(std::shared_ptr<runtime::Runnable> runnable) override {
    runnables.push_back(std::move(runnable));
    return base::Ok();
  }
  base::Status AddReadyzCheck(std::string name, ReadyzChecker checker) override {
    checks[name] = std::move(checker);
    return base::Ok();
  }
  base::Status Start(const base::Context&) override { return base::Ok(); }

  base::Status Check(const std::string& name) { return checks.at(name)(runtime::HttpRequest{}); }

  std::vector<std::shared_ptr<runtime::Runnable>> runnables;
  std::map<std::string, ReadyzChecker> checks;
};

// Runs a runnable on its own thread until stopped.
class Running {
 public:
  explicit Running(std::shared_ptr<runtime::Runnable> runnable) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, runnable, ctx = ctx] {
      result_ = runnable->Start(ctx);
      done_ = true;
    });
  }
  ~Running() { Stop(); }
  bool done() const { return done_; }
  base::Status Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  base::CancelFunc cancel_;
  base::Status result_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

}  // namespace morwick::auth::testing
