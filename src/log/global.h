// The process logger and the context carriage of loggers.
#pragma once

#include "base/context.h"
#include "log/logger.h"

namespace morwick::log {

// The process-wide logger (discarding until logging is initialised).
// Thread safety: safe for concurrent use.
Logger ProcessLogger();
void SetProcessLogger(Logger logger);

// The logger carried by `ctx`, or the process logger with "source"="global".
Logger FromContext(const base::Context& ctx);
// A child of `ctx` carrying `logger`.
base::Context NewContext(const base::Context& ctx, Logger logger);

}  // namespace morwick::log
