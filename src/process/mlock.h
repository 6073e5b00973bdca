// Locking the process's memory so that keys held in memory are never swapped out.
#pragma once

#include "base/error.h"

namespace morwick::process {

// Raises CAP_IPC_LOCK into the effective set (it must be permitted) on every
// thread, then locks all current and future pages of the process in memory.
base::Status HandleMlockAll();

}  // namespace morwick::process
