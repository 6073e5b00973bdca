// A log sink that keeps records for assertions.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace morwick::issuer {

class CaptureSink : public log::Sink {
 public:
  struct Entry {
    bool is_error = false;
    std::string message;
    std::string error;
    log::Fields values;
  };

  bool Enabled(int, std::string_view) const override { return true; }
  void Write(const log::Record& r) override {
    std::lock_guard lock(mu_);
    entries_.push_back({r.is_error, std::string(r.message), r.error ? r.error->message() : "",
                        r.values ? *r.values : log::Fields{}});
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace morwick::issuer
