// The process-wide logging platform: the process logger writes through it, and
// Initialize applies the flag configuration to it.
//
// Before Initialize the platform writes text lines at verbosity 0, every record
// to standard error.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace morwick::log {

// Makes the process logger (log/global.h) write through the logging platform.
void UsePlatformLogger();

// Applies FlagOptions() to the platform and records the format as ActiveFormat()
// (log/global.h), then routes the plain line logger into the
// process logger (source "rokam") and hands the controller framework its logger.
// May run again (every hot reload does) with the same configuration; a changed
// configuration is refused. Thread safety: not concurrently with itself.
base::Status Initialize();

// Writes out buffered log output, waiting until done or until `ctx` ends;
// returns true when everything was written.
bool Flush(const base::Context& ctx);

}  // namespace morwick::log
