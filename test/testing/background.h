// Runs a runnable on its own thread for the length of a test.
#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "runtime/runnable.h"

namespace morwick::testing {

class Background {
 public:
  explicit Background(std::shared_ptr<runtime::Runnable> runnable)
      : runnable_(std::move(runnable)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { result_ = runnable_->Start(ctx_); });
  }
  ~Background() { Stop(); }

  // Cancels the runnable's context and returns what its Start returned.
  base::Status Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_.value_or(base::Ok());
  }

 private:
  std::shared_ptr<runtime::Runnable> runnable_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::optional<base::Status> result_;
  std::thread thread_;
};

}  // namespace morwick::testing
