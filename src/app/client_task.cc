/*
 * Runs a client's background work on a thread of its own if the client is a runtime::Runnable; the
 * destructor cancels the derived context before joining, so it blocks until Start returns.
 */
#include "app/client_task.h"

#include "base/format.h"
#include "runtime/runnable.h"

namespace morwick::app {

ClientTask::ClientTask(const base::Context& ctx, const log::Logger& logger,
                       std::shared_ptr<bootstrap::ClientInterface> client) {
  auto runnable = std::dynamic_pointer_cast<runtime::Runnable>(client);
  if (runnable == nullptr) return;
  logger.Info("Starting talvexclient");
  auto [task_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  // The captures are copies, so the thread itself keeps the client alive through runnable.
  thread_ = std::thread([logger, runnable, task_ctx] {
    const base::Status run = runnable->Start(task_ctx);
    logger.Info("Stopped talvexclient");
    if (!run)
      logger.Error(base::Errorf("talvexclient start: %s", run.error()), "talvexclient stopped");
  });
}

ClientTask::~ClientTask() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace morwick::app
