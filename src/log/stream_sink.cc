/*
 * Filters records by verbosity, stamps them with time and thread id, and writes each formatted
 * line to the info or error output.
 */
#include "log/stream_sink.h"

#include <unistd.h>

namespace morwick::log {

StreamSink::StreamSink(StreamSinkOptions options) : options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = &base::SystemClock();
  if (!options_.thread_id) options_.thread_id = [] { return static_cast<int64_t>(::gettid()); };
}

// A file rule can only raise the limit: with a general verbosity of 2 and a rule of 1, level 2 is
// still enabled.
bool StreamSink::Enabled(int verbosity, std::string_view file) const {
  if (verbosity <= options_.verbosity) return true;
  const std::optional<int> level = options_.vmodule.LevelFor(file);
  return level.has_value() && verbosity <= *level;
}

void StreamSink::Write(const Record& record) {
  const Stamp stamp{options_.clock->Now(), options_.thread_id()};
  const std::string line = options_.format == Format::kJson ? FormatJsonLine(record, stamp)
                                                            : FormatTextLine(record, stamp);
  (record.is_error ? options_.error : options_.info)->Write(line);
}

void StreamSink::Flush() {
  options_.info->Flush();
  // Skipped when both names refer to one output, which was flushed just above.
  if (options_.error != options_.info) options_.error->Flush();
}

}  // namespace morwick::log
