// The signal supervisor that runs the validate-and-run flow: SIGHUP stops the
// flow and runs it again (hot reload); SIGINT or SIGTERM stops it gracefully; the
// fourth termination signal of one shutdown forces the process to exit with code 1.
// The service manager hears of a reload (RELOADING=1) and of a stop (STOPPING=1) as
// the signal arrives.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "process/signal_queue.h"

namespace morwick::process {

// Supervisor options; the defaults are what the program uses.
struct Options {
  // Ends the process; called with 1 on a forced shutdown. Default: immediate exit
  // without clean-up.
  std::function<void(int)> exit;
  // Creates the queue the supervisor subscribes to SIGINT, SIGTERM and SIGHUP.
  // Default: a queue of capacity 2.
  std::function<std::shared_ptr<SignalQueue>()> new_signal_queue;
};

using CommandFunc = std::function<base::Status(const base::Context&)>;

// Runs `command` with a context derived from `ctx` that a signal cancels, again
// after each SIGHUP, until it returns an error (returned) or stops without a
// pending SIGHUP (success). A run whose first signal was SIGHUP runs again even when
// it returns an error (the cancellation ends whatever it was waiting for, such as a
// fetch from the control plane), so a reload never ends the process by itself. The
// signal subscription outlives the call.
// Logs through FromContext(ctx) named "signals".
base::Status Execute(const base::Context& ctx, const CommandFunc& command,
                     Options options = Options());

}  // namespace morwick::process
