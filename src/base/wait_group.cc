#include "base/wait_group.h"

namespace morwick::base {

WaitGroup::WaitGroup() : state_(std::make_shared<State>()) {}

void WaitGroup::Add(int n) {
  std::lock_guard lock(state_->mu);
  state_->count += n;
}

void WaitGroup::Done() {
  {
    std::lock_guard lock(state_->mu);
    if (--state_->count > 0) return;
  }
  state_->cv.notify_all();
}

int WaitGroup::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

Status WaitGroup::Wait(const Context& ctx) const {
  // Registered before taking the lock: AfterDone runs the callback at once on this
  // thread when the context is already done.
  AfterDoneRegistration registration = ctx.AfterDone([state = state_] {
    { std::lock_guard lock(state->mu); }
    state->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->count <= 0 || ctx.Done(); });
  if (state_->count <= 0) return Ok();
  return std::unexpected(*ctx.Err());
}

}  // namespace morwick::base
