// A store of the last fetched outcome per key, with at most one fetch per key at a
// time shared by every caller that asks for it meanwhile.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/notification.h"

namespace morwick::connection {

// Thread safety: safe for concurrent use. Fetches run on threads of the store, which
// its destructor cancels and joins.
template <class K, class V>
class FetchStore {
 public:
  // Runs in a context that keeps the first caller's values but not its cancellation;
  // the context is cancelled when every caller waiting for the fetch has given up.
  using Fetch = std::function<base::Result<V>(const base::Context&, const K&)>;

  struct Outcome {
    base::Result<V> value;
    bool fetched = false;  // made by a fetch this call waited for, not taken from the store
  };

  explicit FetchStore(Fetch fetch) : fetch_(std::move(fetch)) {}
  FetchStore(const FetchStore&) = delete;
  FetchStore& operator=(const FetchStore&) = delete;

  ~FetchStore() {
    std::vector<std::shared_ptr<Flight>> flights;
    {
      std::lock_guard lock(mu_);
      for (auto& [key, entry] : entries_) {
        if (entry.flight) flights.push_back(entry.flight);
      }
    }
    for (auto& flight : flights) {
      flight->cancel(base::Canceled());
      if (flight->thread.joinable()) flight->thread.join();
    }
  }

  // The stored outcome of `key` unless there is none or `force` is set; otherwise the
  // outcome of a fetch (a running one is joined). When `ctx` ends first, the caller
  // gets the context's cause; the last caller to give up cancels the fetch, waits for
  // it, and gets its failure joined with the cause.
  Outcome Get(const base::Context& ctx, const K& key, bool force) {
    std::shared_ptr<Flight> flight;
    {
      std::lock_guard lock(mu_);
      Entry& entry = entries_[key];
      if (!force && entry.stored) return {*entry.stored, false};
      if (entry.flight && !entry.flight->finished) {
        flight = entry.flight;
      } else {
        if (entry.flight && entry.flight->thread.joinable()) entry.flight->thread.join();
        flight = std::make_shared<Flight>();
        auto [fetch_ctx, cancel] = base::WithCancelCause(base::WithoutCancel(ctx));
        flight->cancel = cancel;
        entry.flight = flight;
        flight->thread = std::thread([this, flight, fetch_ctx = fetch_ctx, key] {
          base::Result<V> value = fetch_(fetch_ctx, key);
          std::lock_guard lock(mu_);
          entries_[key].stored = value;
          flight->value = std::move(value);
          flight->finished = true;
          flight->done.Notify();
        });
      }
      ++flight->waiters;
    }
    if (base::Status waited = flight->done.Wait(ctx); waited) {
      std::lock_guard lock(mu_);
      --flight->waiters;
      return {*flight->value, true};
    }
    const base::Error cause = ctx.Cause().value_or(base::Canceled());
    {
      std::lock_guard lock(mu_);
      if (--flight->waiters > 0 || flight->finished) {
        if (flight->finished) return {*flight->value, true};
        return {std::unexpected(cause), true};
      }
    }
    flight->cancel(cause);
    (void)flight->done.Wait(base::Context::Background());
    std::lock_guard lock(mu_);
    if (*flight->value) return {std::unexpected(cause), true};
    return {std::unexpected(base::Join({flight->value->error(), cause})), true};
  }

 private:
  struct Flight {
    base::CancelCauseFunc cancel;
    std::thread thread;
    base::Notification done;
    std::optional<base::Result<V>> value;  // guarded by mu_
    bool finished = false;                 // guarded by mu_
    int waiters = 0;                       // guarded by mu_
  };
  struct Entry {
    std::optional<base::Result<V>> stored;
    std::shared_ptr<Flight> flight;  // the running or the last finished fetch
  };

  const Fetch fetch_;
  std::mutex mu_;
  std::map<K, Entry> entries_;
};

}  // namespace morwick::connection
