/*
 * Runs a set of long-lived runnables as one unit, each on its own thread, and ends them together.
 * Runnables are collected first through Add, and Start then copies the list, launches a thread per
 * entry and blocks until all of them have returned. The readiness server is itself a runnable in
 * that list, so it shares the lifetime of the rest. A mutex guards the list and the started flag,
 * and also the errors the threads report.
 */
#include "runtime/manager.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "runtime/metrics_registry.h"
#include "runtime/ready_watch.h"
#include "runtime/readyz.h"
#include "runtime/readyz_collector.h"

namespace morwick::runtime {
namespace {

// How often the checks are evaluated until they first pass.
constexpr auto kReadyPollInterval = std::chrono::milliseconds(200);

class Manager : public Interface {
 public:
  Manager(const log::Logger& logger, int readyz_port, std::function<void()> on_ready)
      : logger_(logger.WithName("manager")),
        readyz_(std::make_shared<Readyz>(logger, readyz_port)),
        readyz_collector_(NewReadyzCollector(readyz_)) {
    runnables_.push_back(readyz_);
    if (on_ready) {
      runnables_.push_back(
          std::make_shared<ReadyWatch>(readyz_, std::move(on_ready), kReadyPollInterval));
    }
    AddCollector(readyz_collector_);
  }

  base::Status Add(std::shared_ptr<Runnable> runnable) override {
    std::lock_guard lock(mu_);
    // Start works from a copy of the list, so a runnable added later would never be launched; it
    // is refused instead.
    if (started_) {
      return base::Fail("unable to add runnable to manager, manager is already started");
    }
    runnables_.push_back(std::move(runnable));
    return base::Ok();
  }

  base::Status AddReadyzCheck(std::string name, ReadyzChecker checker) override {
    // The checker gets a default-constructed request, so it cannot depend on the details of the
    // actual probe.
    readyz_->AddCheck(std::move(name), [checker = std::move(checker)] {
      return checker(HttpRequest{});
    });
    return base::Ok();
  }

  base::Status Start(const base::Context& ctx) override {
    std::vector<std::shared_ptr<Runnable>> runnables;
    {
      // The lock covers only the copy: tasks take mu_ to record errors, so holding it through the
      // joins would deadlock.
      std::lock_guard lock(mu_);
      if (started_) return base::Fail("unable to start manager, manager is already started");
      started_ = true;
      runnables = runnables_;
    }
    logger_.Info("starting manager");
    auto [run_ctx, cancel] = base::WithCancel(ctx);
    std::vector<base::Error> errors;
    std::vector<std::thread> tasks;
    tasks.reserve(runnables.size());
    for (const auto& runnable : runnables) {
      tasks.emplace_back([&, runnable, run_ctx = run_ctx, cancel = cancel] {
        base::Status status = runnable->Start(run_ctx);
        if (!status) {
          std::lock_guard lock(mu_);
          errors.push_back(status.error());
        }
        // The first runnable to return, failed or finished, stops all the others.
        cancel();
      });
    }
    // A runnable that ignores cancellation keeps Start blocked here. The joins also keep `errors`,
    // captured by reference, alive for every task.
    for (std::thread& task : tasks) task.join();
    cancel();
    logger_.Info("closing manager");
    if (errors.empty()) return base::Ok();
    return base::Fail("error running manager: %w", base::Join(errors, "; "));
  }

 private:
  const log::Logger logger_;
  const std::shared_ptr<Readyz> readyz_;
  const std::shared_ptr<prometheus::Collectable> readyz_collector_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Runnable>> runnables_;  // guarded by mu_
  // Never reset, so a second Start fails even after the first has returned.
  bool started_ = false;                              // guarded by mu_
};

}  // namespace

std::unique_ptr<Interface> New(const log::Logger& logger, int readyz_port,
                               std::function<void()> on_ready) {
  return std::make_unique<Manager>(logger, readyz_port, std::move(on_ready));
}

}  // namespace morwick::runtime
