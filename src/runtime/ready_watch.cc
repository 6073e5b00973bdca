/*
 * Polls the readiness checks until they pass, runs a callback once and then blocks until the
 * context ends.
 */
#include "runtime/ready_watch.h"

#include <utility>

namespace morwick::runtime {

ReadyWatch::ReadyWatch(std::shared_ptr<const Readyz> readyz, std::function<void()> on_ready,
                       base::Duration interval, const base::Clock& clock)
    : readyz_(std::move(readyz)),
      on_ready_(std::move(on_ready)),
      interval_(interval),
      clock_(clock) {}

base::Status ReadyWatch::Start(const base::Context& ctx) {
  while (!AllPass(readyz_->Evaluate())) {
    if (!clock_.Sleep(ctx, interval_)) return base::Ok();
  }
  on_ready_();
  // Returning right after the callback would count as a stopped component and make the manager
  // cancel the others.
  ctx.Wait();
  return base::Ok();
}

}  // namespace morwick::runtime
