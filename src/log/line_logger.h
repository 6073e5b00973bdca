// The plain line logger for libraries that print unstructured lines, and the
// writer that turns those lines into structured records.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/logger.h"

namespace morwick::log {

// Receives written bytes. Thread safety: implementations are safe for concurrent use.
class Writer {
 public:
  virtual ~Writer() = default;
  // Returns the number of bytes consumed.
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
};

// Logs each written line through a structured logger: lines containing "error" or
// "failed" at error level, others at info level, both with "source" set to `source`.
class LogToSlogWriter : public Writer {
 public:
  LogToSlogWriter(Logger logger, std::string source)
      : logger_(std::move(logger)), source_(std::move(source)) {}
  base::Result<size_t> Write(std::string_view bytes) override;

 private:
  Logger logger_;
  std::string source_;
};

// Writes one line through the process line writer (standard error until set).
void PrintLine(std::string_view line);
void SetLineWriter(std::shared_ptr<Writer> writer);

}  // namespace morwick::log
