// The control-plane client's own task: some clients (ORB) run in the background for
// the whole run of the flow.
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"
#include "bootstrap/client_interface.h"
#include "log/logger.h"

namespace morwick::app {

// Starts the client's Start operation on a task of its own when the client is a
// runnable; otherwise does nothing. Destruction cancels the task and waits for it;
// the task's result is logged, never returned.
// Thread safety: created and destroyed on the flow's task.
class ClientTask {
 public:
  ClientTask(const base::Context& ctx, const log::Logger& logger,
             std::shared_ptr<bootstrap::ClientInterface> client);
  ~ClientTask();
  ClientTask(const ClientTask&) = delete;
  ClientTask& operator=(const ClientTask&) = delete;

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace morwick::app
