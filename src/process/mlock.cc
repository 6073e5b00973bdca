/*
 * Makes CAP_IPC_LOCK effective for the process and then locks its memory. Each step relies on the
 * one before: the capability sets are read, the permitted flag is checked, the effective flag is
 * raised in the copy, the copy is applied, and mlockall runs last. The first step that fails ends
 * the sequence with an error that names it.
 */
#include "process/mlock.h"

#include <errno.h>
#include <sys/capability.h>
#include <sys/mman.h>

#include <memory>

#include "base/file.h"
#include "base/format.h"

namespace morwick::process {
namespace {

base::Error SystemError(int code) {
  return base::Error::WithKind(base::SystemErrorText(code), base::SystemError{code});
}

// The sets from cap_get_proc are heap memory owned by the caller; this deleter releases them on
// each return path.
struct CapFree {
  void operator()(cap_t caps) const { cap_free(caps); }
};

}  // namespace

base::Status HandleMlockAll() {
  std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree> caps(cap_get_proc());
  if (caps == nullptr) {
    return base::Fail("failed to set IPC_LOCK: could not fetch capabilities: %w",
                      SystemError(errno));
  }
  cap_flag_value_t permitted = CAP_CLEAR;
  if (cap_get_flag(caps.get(), CAP_IPC_LOCK, CAP_PERMITTED, &permitted) != 0) {
    return base::Fail("failed to set IPC_LOCK: could not fetch capabilities: %w",
                      SystemError(errno));
  }
  // A process can make effective only what it is permitted, so stopping here gives the operator a
  // hint instead of a bare refusal from cap_set_proc.
  if (permitted != CAP_SET) {
    return base::Fail(
        "failed to set IPC_LOCK: not permitted; You may need to enable this capability on the "
        "Morwick binary with `sudo setcap CAP_IPC_LOCK=+p`. Alternatively, pass "
        "`--disable-mlock` to disable mlock (which can be a security issue).");
  }
  const cap_value_t ipc_lock[] = {CAP_IPC_LOCK};
  // This edits only the copy in memory; the process gains nothing until cap_set_proc applies it.
  if (cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, ipc_lock, CAP_SET) != 0) {
    return base::Fail("failed to set IPC_LOCK: capability could not be set to 'effective': %w",
                      SystemError(errno));
  }
  // Linked with libpsx, libcap applies the sets to every thread of the process.
  if (cap_set_proc(caps.get()) != 0) {
    return base::Fail("failed to change capabilities of Morwick process to include IPC_LOCK: %w",
                      SystemError(errno));
  }
  // MCL_CURRENT covers pages already mapped; without MCL_FUTURE, memory mapped later could still
  // be swapped out.
  if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    return base::Fail("failed to mlockall(): %w", SystemError(errno));
  }
  return base::Ok();
}

}  // namespace morwick::process
