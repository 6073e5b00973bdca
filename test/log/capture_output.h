// An Output that keeps every line in memory, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/output.h"

namespace morwick::log {

class CaptureOutput : public Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(line);
  }
  void Flush() override {}
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

}  // namespace morwick::log
