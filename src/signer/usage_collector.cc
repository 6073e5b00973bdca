/*
 * Counts issued certificates per signing certificate and hands the counts to a publish function.
 * Inc adds to a map under the lock; Publish works from a copy and takes the lock again only to
 * subtract what was delivered.
 */
#include "signer/usage_collector.h"

#include <vector>

namespace morwick::signer {
namespace {

// The current count less the delivered one, or the current count when it is smaller
// than what was delivered.
uint64_t Subtract(uint64_t current, uint64_t published) {
  return current >= published ? current - published : current;
}

}  // namespace

void TalvexMetricsCollector::Inc(const std::string& certificate_id, std::string_view type) {
  std::lock_guard lock(mu_);
  TalvexMetricsEntry& entry = unprocessed_metrics_[certificate_id];
  if (type == kUltraShortLived) {
    ++entry.ultra_short_lived;
  } else if (type == kShortLived) {
    ++entry.short_lived;
  } else if (type == kLongLived) {
    ++entry.long_lived;
  }
}

base::Status TalvexMetricsCollector::Publish(const PublishFunc& publish) {
  const std::map<std::string, TalvexMetricsEntry> snapshot = Snapshot();
  // These point into `snapshot`, which is const and outlives them, so they stay valid while the
  // live map changes.
  std::vector<const std::pair<const std::string, TalvexMetricsEntry>*> delivered;
  base::Status result = base::Ok();
  for (const auto& item : snapshot) {
    result = publish(item.first, item.second);
    if (!result) break;
    delivered.push_back(&item);
  }
  std::lock_guard lock(mu_);
  // Subtracting rather than clearing keeps late counts: with 3 delivered and 2 more added
  // meanwhile, the live 5 becomes 2.
  for (const auto* item : delivered) {
    auto it = unprocessed_metrics_.find(item->first);
    if (it == unprocessed_metrics_.end()) continue;
    TalvexMetricsEntry& entry = it->second;
    entry.ultra_short_lived = Subtract(entry.ultra_short_lived, item->second.ultra_short_lived);
    entry.short_lived = Subtract(entry.short_lived, item->second.short_lived);
    entry.long_lived = Subtract(entry.long_lived, item->second.long_lived);
    // Must come last, since erasing ends the life of `entry`.
    if (entry.IsZero()) unprocessed_metrics_.erase(it);
  }
  return result;
}

std::map<std::string, TalvexMetricsEntry> TalvexMetricsCollector::Snapshot() const {
  std::lock_guard lock(mu_);
  return unprocessed_metrics_;
}

}  // namespace morwick::signer
