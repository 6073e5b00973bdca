// The process logger and the context carriage of loggers.
#pragma once

#include <string>

#include "base/context.h"
#include "log/logger.h"

namespace morwick::log {

// The process-wide logger (discarding until logging is initialised).
// Thread safety: safe for concurrent use.
Logger ProcessLogger();
void SetProcessLogger(Logger logger);

// The applied log format, "text" or "json"; "" until logging is initialised.
// Set by logging initialisation, read by components whose records change shape
// with the format (the issuance audit log).
std::string ActiveFormat();
void SetActiveFormat(std::string format);

// The logger carried by `ctx`, or the process logger with "source"="global".
Logger FromContext(const base::Context& ctx);
// A child of `ctx` carrying `logger`.
base::Context NewContext(const base::Context& ctx, Logger logger);

// The logger the Kubernetes controller framework writes through (discarding until
// logging is initialised). Thread safety: safe for concurrent use.
Logger ControllerFrameworkLogger();
void SetControllerFrameworkLogger(Logger logger);

}  // namespace morwick::log
