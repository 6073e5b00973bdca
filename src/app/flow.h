// The flow that `validate` and `run` share.
#pragma once

#include "app/options.h"
#include "base/context.h"
#include "base/error.h"

namespace morwick::app {

// Completes the options, loads the configuration file (in Talvex mode checking its
// bootstrap section first), fills defaults, validates it, and then either prints the
// effective configuration as YAML on standard output (`run_agent` false) or runs
// the agent until `ctx` ends (`run_agent` true).
base::Status ValidateConfigAndMaybeRunAgent(const base::Context& ctx, Options& options,
                                            bool run_agent);

}  // namespace morwick::app
