/*
 * Keeps one flag under a mutex: Offer sets it and wakes the waiters, and whichever receiver sees
 * it first clears it, so one signal reaches one receiver.
 */
#include "runtime/change_signal.h"

namespace morwick::runtime {

ChangeSignal::ChangeSignal() : state_(std::make_shared<State>()) {}

void ChangeSignal::Offer() {
  {
    std::lock_guard lock(state_->mu);
    state_->pending = true;
  }
  state_->cv.notify_all();
}

base::Status ChangeSignal::Receive(const base::Context& ctx) {
  // Passing through the mutex before notifying keeps the wake-up from being lost between the
  // waiter's test and its sleep.
  base::AfterDoneRegistration wake = ctx.AfterDone([state = state_] {
    { std::lock_guard lock(state->mu); }
    state->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->pending || ctx.Done(); });
  // A pending signal is delivered even when the context has already ended.
  if (!state_->pending) return std::unexpected(*ctx.Err());
  state_->pending = false;
  return base::Ok();
}

bool ChangeSignal::TryReceive() {
  std::lock_guard lock(state_->mu);
  const bool pending = state_->pending;
  state_->pending = false;
  return pending;
}

}  // namespace morwick::runtime
