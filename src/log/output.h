// Destinations of formatted log lines.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace morwick::log {

// Receives whole lines. Thread safety: implementations are safe for concurrent use,
// and each line is written in one piece.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
  // Writes out anything held back.
  virtual void Flush() = 0;
};

// Writes each line at once to a file descriptor it does not own (1 or 2).
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;
  void Flush() override {}

 private:
  std::mutex mu_;
  int fd_;
};

// Holds lines back until `capacity` bytes are pending, then passes them on in one
// piece; Flush passes on whatever is pending.
class BufferedOutput : public Output {
 public:
  BufferedOutput(std::shared_ptr<Output> next, size_t capacity)
      : next_(std::move(next)), capacity_(capacity) {}
  ~BufferedOutput() override { Flush(); }
  void Write(std::string_view line) override;
  void Flush() override;

 private:
  std::mutex mu_;
  std::shared_ptr<Output> next_;
  size_t capacity_;
  std::string pending_;
};

}  // namespace morwick::log
