#include "process/signals.h"

#include <signal.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/format.h"
#include "log/global.h"
#include "process/service_notify.h"

namespace morwick::process {
namespace {

constexpr int kForcedExitAfter = 3;  // further termination signals during one shutdown

bool IsTermination(int signal) { return signal == SIGINT || signal == SIGTERM; }

// Waits for the command's stop or a signal; records every signal in `received`, and
// in `reloading` whether the first one was SIGHUP.
void Watch(const log::Logger& logger, SignalQueue& queue, const base::Context& stopped,
           const base::CancelFunc& cancel_command, const std::function<void(int)>& exit,
           std::optional<int>& received, bool& reloading) {
  std::optional<int> signal = queue.Receive(stopped);
  if (!signal) return;
  received = signal;
  if (*signal == SIGHUP) {
    logger.Info("received SIGHUP, hot reloading...");
    reloading = true;
    NotifyReloading();
    NotifyStatus("reloading: stopping the agent and reading the configuration again");
    cancel_command();
    return;
  }
  NotifyStopping();
  NotifyStatus("stopping: releasing the intermediate");
  cancel_command();
  int counted = 0;
  while (counted < kForcedExitAfter) {
    logger.Info("received signal, shutting down gracefully...", "signal", SignalName(*signal));
    signal = queue.Receive(stopped);
    if (!signal) return;
    received = signal;
    if (IsTermination(*signal)) ++counted;
  }
  logger.Error(base::Error("received signal"), "force closing", "signal", SignalName(*signal));
  exit(1);
}

}  // namespace

base::Status Execute(const base::Context& ctx, const CommandFunc& command, Options options) {
  const log::Logger logger = log::FromContext(ctx).WithName("signals");
  if (!options.exit) options.exit = [](int code) { std::_Exit(code); };
  if (!options.new_signal_queue) {
    options.new_signal_queue = [] { return std::make_shared<SignalQueue>(2); };
  }
  const std::shared_ptr<SignalQueue> queue = options.new_signal_queue();
  Notify(queue, {SIGINT, SIGTERM, SIGHUP});

  while (true) {
    auto [command_ctx, cancel_command] = base::WithCancel(ctx);
    auto [stopped, stop_watcher] = base::WithCancel(base::Context::Background());
    std::optional<int> received;
    bool reloading = false;
    std::thread watcher([&, cancel = cancel_command, stopped = stopped] {
      Watch(logger, *queue, stopped, cancel, options.exit, received, reloading);
    });
    const base::Status result = command(command_ctx);
    stop_watcher();
    watcher.join();
    cancel_command();
    // A run that the reload itself cancelled (while it fetched its configuration or its
    // first intermediate, say) fails with the cancellation; the reload goes on.
    if (!result && reloading) {
      logger.Info("run ended by the reload", "err", result.error().message());
      continue;
    }
    if (!result) return result;
    if (received != SIGHUP) return base::Ok();
  }
}

}  // namespace morwick::process
