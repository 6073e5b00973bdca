// The sink behind the process logger: one layout, a verbosity threshold with
// per-file overrides, and separate outputs for info and error records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "log/layout.h"
#include "log/logger.h"
#include "log/output.h"
#include "log/vmodule.h"

namespace morwick::log {

struct StreamSinkOptions {
  Format format = Format::kText;
  // Info records up to this verbosity are written.
  int verbosity = 0;
  // Per-file verbosity that raises the threshold for matching source files.
  VModule vmodule;
  std::shared_ptr<Output> info;   // required
  std::shared_ptr<Output> error;  // required; may be the same as `info`
  // Overridable for tests; default to the system clock and the calling thread's id.
  const base::Clock* clock = nullptr;
  std::function<int64_t()> thread_id;
};

// Thread safety: safe for concurrent use; immutable apart from its outputs.
class StreamSink : public Sink {
 public:
  explicit StreamSink(StreamSinkOptions options);

  bool Enabled(int verbosity, std::string_view file) const override;
  void Write(const Record& record) override;
  // Writes out buffered info and error lines.
  void Flush();

 private:
  StreamSinkOptions options_;
};

}  // namespace morwick::log
