// A log sink that keeps every record, for tests that check what was logged.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace morwick::testing {

class LogCapture : public log::Sink {
 public:
  struct Entry {
    std::string name;
    std::string message;
    bool is_error = false;
    std::map<std::string, std::string> values;  // texts and numbers as text
  };

  bool Enabled(int, std::string_view) const override { return true; }
  void Write(const log::Record& record) override {
    Entry entry{std::string(record.name), std::string(record.message), record.is_error, {}};
    if (record.values != nullptr) {
      for (const auto& field : *record.values) {
        if (const auto* text = std::get_if<std::string>(&field.value.v)) {
          entry.values[field.key] = *text;
        } else if (const auto* number = std::get_if<int64_t>(&field.value.v)) {
          entry.values[field.key] = std::to_string(*number);
        } else {
          entry.values[field.key] = "";
        }
      }
    }
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }

  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The records whose message is `message`.
  std::vector<Entry> Find(std::string_view message) const {
    std::vector<Entry> found;
    for (auto& e : entries()) {
      if (e.message == message) found.push_back(e);
    }
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// A logger writing to a new capture; keep the capture to inspect it.
inline std::pair<log::Logger, std::shared_ptr<LogCapture>> CapturingLogger() {
  auto capture = std::make_shared<LogCapture>();
  return {log::Logger(capture), capture};
}

}  // namespace morwick::testing
