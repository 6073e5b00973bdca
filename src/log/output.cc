/*
 * Carries finished log lines to a file descriptor, either at once or gathered into larger pieces
 * that BufferedOutput hands to `next_`.
 */
#include "log/output.h"

#include <errno.h>
#include <unistd.h>

namespace morwick::log {

void FdOutput::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    // A write may take only part of the data, say 100 of 300 bytes; the loop sends the rest under
    // the same lock, so lines from other threads cannot cut in.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void BufferedOutput::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // Older pending bytes leave first, which keeps the order even when the new line exceeds the
  // capacity and bypasses the buffer.
  if (pending_.size() + line.size() > capacity_ && !pending_.empty()) {
    next_->Write(pending_);
    pending_.clear();
  }
  if (line.size() > capacity_) {
    next_->Write(line);
    return;
  }
  pending_ += line;
}

void BufferedOutput::Flush() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return;
  next_->Write(pending_);
  pending_.clear();
}

}  // namespace morwick::log
