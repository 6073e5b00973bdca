/*
 * Implements contexts as a tree of nodes. Each node links to its parent for value lookup and may
 * point to a mutex-guarded state with the done flag, error, cause and callbacks. Cancelling a
 * state marks it done, wakes its waiters and runs its callbacks; a child follows its parent
 * because it registered such a callback there. Deadlines are fired by one timer thread, which
 * cancels the state that is due. Callbacks run with no state mutex held by the canceller, since
 * they lock states themselves.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace morwick::base {
namespace context_internal {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Keyed by id so that a registration can erase its own entry; ids grow, so callbacks run in the
  // order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  AfterDoneRegistration parent_registration;  // guarded by mu until done
  uint64_t timer_id = 0;

  void Cancel(const Error& error, const std::optional<Error>& why);
};

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<State> state;  // null: never done
  // Stays null in nodes that carry no value, so a lookup by the address of a real key passes them
  // by.
  const void* key = nullptr;
  std::any value;
};

namespace {

// One process-wide thread that fires context deadlines.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService service;
    return service;
  }

  uint64_t Schedule(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    const uint64_t id = next_id_++;
    timers_.emplace(when, Entry{id, std::move(fn)});
    // The thread starts with the first timer, so a process that sets no deadline never has one.
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    // The new timer may be due before the one Loop is waiting for, so Loop must look at the front
    // again.
    cv_.notify_one();
    return id;
  }

  // Searches by id because several timers may share a time. Finding nothing is normal: the timer
  // has fired already. Loop needs no wake-up, as it looks at the front afresh after every wait.
  void Cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.id == id) {
        timers_.erase(it);
        return;
      }
    }
  }

  // Stops the thread and joins it; timers still pending are dropped without running.
  ~TimerService() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        const auto when = first->first;  // the entry may be erased while we wait
        cv_.wait_until(lock, when);
        continue;
      }
      // The callback is moved out and its entry erased before the lock is released, so it fires
      // once. It must run unlocked: State::Cancel may call back into Cancel of this service, which
      // takes mu_ and would deadlock.
      std::function<void()> fn = std::move(first->second.fn);
      timers_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> timers_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

// The first call wins: later ones return early, so error and cause never change once set.
// Everything that needs other locks is moved out under mu and handled after its release.
void State::Cancel(const Error& error, const std::optional<Error>& why) {
  std::map<uint64_t, std::function<void()>> to_run;
  AfterDoneRegistration registration;
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = error;
    // Without a cause of its own, the context reports the error as the cause.
    cause = why.has_value() ? why : std::optional<Error>(error);
    to_run.swap(callbacks);
    registration = std::move(parent_registration);
    timer = timer_id;
    cv.notify_all();
  }
  // Removes this state's callback from the parent, so that a long-lived parent does not collect
  // entries of finished children. When the parent itself started the cancellation, its callbacks
  // are already swapped out and nothing is found.
  registration.Stop();
  if (timer != 0) TimerService::Get().Cancel(timer);
  for (auto& [id, fn] : to_run) fn();
}

}  // namespace context_internal

using context_internal::Node;
using context_internal::State;

const Error& Canceled() {
  static const Error error("context canceled");
  return error;
}

const Error& DeadlineExceeded() {
  static const Error error("context deadline exceeded");
  return error;
}

AfterDoneRegistration& AfterDoneRegistration::operator=(AfterDoneRegistration&& other) noexcept {
  if (this != &other) {
    // The callback held so far is unregistered first; otherwise it would stay registered with
    // nothing left to remove it.
    Stop();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.state_.reset();
    other.id_ = 0;
  }
  return *this;
}

bool AfterDoneRegistration::Stop() {
  auto state = state_.lock();
  state_.reset();
  // Covers a default-made, moved-from or already stopped registration, and a state that no longer
  // exists.
  if (!state || id_ == 0) return false;
  std::lock_guard lock(state->mu);
  // Erases nothing, and so returns false, when Cancel has already taken the callbacks to run them.
  return state->callbacks.erase(std::exchange(id_, 0)) > 0;
}

Context Context::Background() {
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

bool Context::Done() const {
  const auto& state = node_->state;
  if (!state) return false;
  std::lock_guard lock(state->mu);
  return state->done;
}

std::optional<Error> Context::Err() const {
  const auto& state = node_->state;
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mu);
  return state->err;
}

std::optional<Error> Context::Cause() const {
  const auto& state = node_->state;
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mu);
  return state->cause;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  const auto& state = node_->state;
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mu);
  return state->deadline;
}

void Context::Wait() const {
  const auto& state = node_->state;
  if (!state) {
    // Never done: block for good, as waiting on such a context does.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done; });
}

bool Context::WaitFor(Duration timeout) const {
  return WaitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point until) const {
  const auto& state = node_->state;
  if (!state) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(state->mu);
  // Returns the predicate's value, so a context that ends just as the time runs out still counts
  // as done.
  return state->cv.wait_until(lock, until, [&] { return state->done; });
}

AfterDoneRegistration Context::AfterDone(std::function<void()> callback) const {
  const auto& state = node_->state;
  if (!state) return {};
  {
    std::lock_guard lock(state->mu);
    if (!state->done) {
      const uint64_t id = state->next_id++;
      state->callbacks.emplace(id, std::move(callback));
      return AfterDoneRegistration(state, id);
    }
  }
  // Reached only when already done. The lock is released by now, because the callback may lock
  // this same state, as the one in NewChildState does.
  callback();
  return {};
}

const std::any* Context::Lookup(const void* key) const {
  // Walks from the node towards the root, so the nearest value hides older ones under the same
  // key.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

namespace {

std::shared_ptr<State> NewChildState(const Context& parent_ctx,
                                     const std::shared_ptr<State>& parent) {
  auto state = std::make_shared<State>();
  if (!parent) return state;
  {
    std::lock_guard lock(parent->mu);
    state->deadline = parent->deadline;
  }
  // Weak references keep the parent's callback from holding the child alive. Once the child's
  // state is destroyed, its registration removes the callback from the parent.
  std::weak_ptr<State> weak_child = state;
  std::weak_ptr<State> weak_parent = parent;
  auto registration = parent_ctx.AfterDone([weak_child, weak_parent] {
    auto child = weak_child.lock();
    auto p = weak_parent.lock();
    if (!child || !p) return;
    std::optional<Error> err, cause;
    {
      std::lock_guard lock(p->mu);
      err = p->err;
      cause = p->cause;
    }
    child->Cancel(err.value_or(Canceled()), cause);
  });
  std::lock_guard lock(state->mu);
  // The parent may have ended meanwhile and cancelled the child already; then there is nothing to
  // unregister later, and the registration is simply dropped.
  if (!state->done) state->parent_registration = std::move(registration);
  return state;
}

}  // namespace

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->state = NewChildState(parent, parent.node_->state);
  std::weak_ptr<State> weak = node->state;
  // The function holds the state weakly, so calling it after the last handle to the context is
  // gone does nothing.
  CancelCauseFunc cancel = [weak](Error cause) {
    if (auto s = weak.lock()) s->Cancel(Canceled(), cause);
  };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel_cause] = WithCancelCause(parent);
  std::weak_ptr<State> weak = ctx.node_ ? ctx.node_->state : nullptr;
  return {ctx, [weak] {
            if (auto s = weak.lock()) s->Cancel(Canceled(), std::nullopt);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto state = ctx.node_->state;
  bool schedule = false;
  {
    std::lock_guard lock(state->mu);
    // A deadline can only move earlier. With a parent due in 5 s, a child asking for 10 s keeps
    // the 5 s and needs no timer, as the parent's end cancels it.
    if (!state->deadline || deadline < *state->deadline) {
      state->deadline = deadline;
      schedule = !state->done;
    }
  }
  if (schedule) {
    std::weak_ptr<State> weak = state;
    // A deadline already past also goes through the timer thread, so the child may not be done yet
    // when this function returns.
    const uint64_t id = context_internal::TimerService::Get().Schedule(deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(DeadlineExceeded(), std::nullopt);
    });
    // The state may have ended between scheduling and this lock. Its Cancel then saw timer_id 0
    // and left the timer alone, so the timer is removed here instead.
    bool already_done = false;
    {
      std::lock_guard lock(state->mu);
      already_done = state->done;
      if (!already_done) state->timer_id = id;
    }
    if (already_done) context_internal::TimerService::Get().Cancel(id);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      timeout));
}

Context WithoutCancel(const Context& parent) {
  // The state stays null, which cuts off cancellation and deadline, while the parent link keeps
  // values reachable.
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  return Context(std::move(node));
}

Context WithAnyValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  // Shares the parent's state instead of making a child, so both are done at the same moment and
  // no callback is needed.
  node->state = parent.node_->state;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

}  // namespace morwick::base
