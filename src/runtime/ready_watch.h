// Tells someone once that the readiness checks passed for the first time: the moment
// a service manager hears "READY=1".
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/duration.h"
#include "runtime/readyz.h"
#include "runtime/runnable.h"

namespace morwick::runtime {

// A runnable that evaluates the checks of `readyz` every `interval` until they all
// pass (degraded checks pass), calls `on_ready` once, then waits for its context to
// end. A run whose checks never pass never calls it.
// Thread safety: Start is called once; `on_ready` runs on the runnable's task.
class ReadyWatch : public Runnable {
 public:
  ReadyWatch(std::shared_ptr<const Readyz> readyz, std::function<void()> on_ready,
             base::Duration interval, const base::Clock& clock = base::SystemClock());

  base::Status Start(const base::Context& ctx) override;

 private:
  const std::shared_ptr<const Readyz> readyz_;
  const std::function<void()> on_ready_;
  const base::Duration interval_;
  const base::Clock& clock_;
};

}  // namespace morwick::runtime
