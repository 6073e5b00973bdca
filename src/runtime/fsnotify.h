// Watches files for changes (inotify on their parent directories, so that files that
// are replaced, created or removed are seen too) and signals every subscriber.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "runtime/change_signal.h"
#include "runtime/manager.h"
#include "runtime/runnable.h"

namespace morwick::runtime {

// Thread safety: Ch is safe for concurrent use; Start runs once, on the manager's task.
class FsNotify : public Runnable {
 public:
  // Makes `paths` absolute, creates the watcher over their parent directories
  // (directories that do not exist are skipped with a log line) and adds it to
  // `manager`. Errors: those of making a path absolute or of the manager,
  // "failed to build new watcher: %w", "failed to add path %q to watcher: %w".
  static base::Result<std::shared_ptr<FsNotify>> Register(const log::Logger& logger,
                                                          Interface& manager,
                                                          const std::vector<std::string>& paths);
  ~FsNotify() override;
  FsNotify(const FsNotify&) = delete;
  FsNotify& operator=(const FsNotify&) = delete;

  // A new subscription: it receives one pending signal per batch of changes of a
  // watched file, except changes of permissions alone.
  std::shared_ptr<ChangeSignal> Ch();

  // Runs until `ctx` ends (success, or the error of closing the watcher) or the watcher
  // fails ("watcher error: %w").
  base::Status Start(const base::Context& ctx) override;

 private:
  FsNotify(log::Logger logger, std::vector<std::string> paths);
  base::Status Init();
  // Handles the events in `buffer`; `length` bytes of inotify records.
  void HandleEvents(const char* buffer, size_t length);

  const log::Logger logger_;
  const std::vector<std::string> paths_;  // absolute
  int inotify_fd_ = -1;
  int wake_fd_ = -1;                // eventfd that interrupts the wait when ctx ends
  std::vector<std::pair<int, std::string>> watches_;  // descriptor, directory
  std::mutex mu_;
  std::vector<std::shared_ptr<ChangeSignal>> subscribers_;  // guarded by mu_
};

}  // namespace morwick::runtime
