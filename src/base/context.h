// Cancellation, deadlines and request-scoped values, after Go's context package.
//
// A Context is a cheap handle (shared state). Cancelling a context cancels all
// contexts derived from it; values are looked up from the context towards its
// ancestors. Every blocking wait of the system takes a Context so that it can be
// interrupted.
//
// Thread safety: all operations are safe for concurrent use.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace morwick::base {

// The error of a context cancelled by its cancel function: "context canceled".
const Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

namespace context_internal {
struct State;
struct Node;
}  // namespace context_internal

// Identifies a context value of type T; compare by address, so define keys as
// namespace-scope constants: `inline const ContextKey<Logger> kLoggerKey{"logger"};`
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  const char* name() const { return name_; }

 private:
  const char* name_;
};

// Runs a callback registered by Context::AfterDone at most once; destroying (or
// calling Stop on) the registration before the context ends unregisters it.
class AfterDoneRegistration {
 public:
  AfterDoneRegistration() = default;
  AfterDoneRegistration(std::weak_ptr<context_internal::State> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  AfterDoneRegistration(AfterDoneRegistration&& other) noexcept { *this = std::move(other); }
  AfterDoneRegistration& operator=(AfterDoneRegistration&& other) noexcept;
  ~AfterDoneRegistration() { Stop(); }
  // Returns true when the callback was unregistered before it ran.
  bool Stop();

 private:
  std::weak_ptr<context_internal::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no values, no deadline.
  static Context Background();

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;
  // Canceled() or DeadlineExceeded() once done, nullopt before.
  std::optional<Error> Err() const;
  // The cause given to the cancel function (or Err() when none was given), nullopt before.
  std::optional<Error> Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // The value stored under `key` by this context or the nearest ancestor, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return std::any_cast<T>(Lookup(&key));
  }

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or `timeout` elapsed; true when done.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(std::chrono::steady_clock::time_point until) const;

  // Registers `callback` to run once when the context becomes done: on the thread
  // that cancels it, or at once on this thread when it is already done. Callbacks
  // must not block. A context that can never be done never runs it.
  [[nodiscard]] AfterDoneRegistration AfterDone(std::function<void()> callback) const;

 private:
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(
      const Context&, std::chrono::steady_clock::time_point);
  friend Context WithoutCancel(const Context&);
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  friend Context WithAnyValue(const Context&, const void*, std::any);

  explicit Context(std::shared_ptr<const context_internal::Node> node) : node_(std::move(node)) {}
  const std::any* Lookup(const void* key) const;

  std::shared_ptr<const context_internal::Node> node_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

// A child that is cancelled by calling the returned function (idempotent) or when
// the parent is done. Always call the cancel function when done with the child.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel; the function records a cause returned by Context::Cause().
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that is also done at `deadline` with DeadlineExceeded().
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// Keeps the parent's values but is never cancelled.
Context WithoutCancel(const Context& parent);

Context WithAnyValue(const Context& parent, const void* key, std::any value);
// A child carrying `value` under `key`.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithAnyValue(parent, &key, std::any(std::move(value)));
}

}  // namespace morwick::base
