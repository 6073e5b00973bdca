#include "base/notification.h"

namespace morwick::base {

Notification::Notification() : state_(std::make_shared<State>()) {}

void Notification::Notify() {
  {
    std::lock_guard lock(state_->mu);
    state_->notified = true;
  }
  state_->cv.notify_all();
}

bool Notification::HasBeenNotified() const {
  std::lock_guard lock(state_->mu);
  return state_->notified;
}

Status Notification::Wait(const Context& ctx) const {
  // Registered before taking the lock: AfterDone runs the callback at once on this
  // thread when the context is already done.
  AfterDoneRegistration registration = ctx.AfterDone([state = state_] {
    { std::lock_guard lock(state->mu); }
    state->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->notified || ctx.Done(); });
  if (state_->notified) return Ok();
  return std::unexpected(*ctx.Err());
}

}  // namespace morwick::base
