// Per-intermediate usage counts for the control plane: how many certificates each
// signing certificate has issued since its last delivery, in three lifetime classes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morwick::signer {

// The lifetime class of an issued certificate (`MetricType`).
inline constexpr std::string_view kUltraShortLived = "ultra_short_lived";  // up to 7 days
inline constexpr std::string_view kShortLived = "short_lived";              // up to 90 days
inline constexpr std::string_view kLongLived = "long_lived";                // longer

struct TalvexMetricsEntry {
  uint64_t ultra_short_lived = 0;
  uint64_t short_lived = 0;
  uint64_t long_lived = 0;

  bool IsZero() const { return ultra_short_lived == 0 && short_lived == 0 && long_lived == 0; }
  friend bool operator==(const TalvexMetricsEntry&, const TalvexMetricsEntry&) = default;
};

// One per process. Thread safety: safe for concurrent use; Publish never holds the
// lock while the publish function runs, so counting is never held up by delivery.
// Callers serialise their own Publish calls.
class TalvexMetricsCollector {
 public:
  // Delivers one intermediate's counts.
  using PublishFunc =
      std::function<base::Status(const std::string& certificate_id, const TalvexMetricsEntry&)>;

  // Adds one to the count of `type` for `certificate_id`; an unknown type adds nothing
  // but still creates the (zero) entry.
  void Inc(const std::string& certificate_id, std::string_view type);

  // Delivers a snapshot of every entry, stopping at the first failure, then subtracts
  // what was delivered from the current counts (removing entries that reach zero).
  // Counts that arrived meanwhile are kept; an entry that was not delivered keeps all
  // its counts. Returns the first failure.
  base::Status Publish(const PublishFunc& publish);

  // A copy of the current counts.
  std::map<std::string, TalvexMetricsEntry> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, TalvexMetricsEntry> unprocessed_metrics_;  // guarded by mu_
};

}  // namespace morwick::signer
