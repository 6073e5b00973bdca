/*
 * Merges metric families from three sources: one process-wide registry, collectors added at run
 * time and a built-in process collector. AddCollector stores weak references in a mutex-guarded
 * list. Gather turns those still alive into shared references under the lock, collects from them
 * after releasing it, and returns everything sorted by name.
 */
#include "runtime/metrics_registry.h"

#include <algorithm>
#include <mutex>

#include "runtime/process_collector.h"

namespace morwick::runtime {

prometheus::Registry& Registry() {
  static prometheus::Registry* registry = new prometheus::Registry();  // never destroyed
  return *registry;
}

namespace {

struct Collectors {
  std::mutex mu;
  std::vector<std::weak_ptr<prometheus::Collectable>> all;  // guarded by mu
};

Collectors& AddedCollectors() {
  static Collectors* collectors = new Collectors();  // never destroyed
  return *collectors;
}

}  // namespace

void AddCollector(std::weak_ptr<prometheus::Collectable> collector) {
  Collectors& c = AddedCollectors();
  std::lock_guard lock(c.mu);
  c.all.push_back(std::move(collector));
}

std::vector<prometheus::MetricFamily> Gather() {
  static const ProcessCollector process;
  std::vector<prometheus::MetricFamily> families = Registry().Collect();
  std::vector<std::shared_ptr<prometheus::Collectable>> live;
  {
    Collectors& c = AddedCollectors();
    std::lock_guard lock(c.mu);
    // Expired entries are dropped only here, so the list keeps growing with added collectors until
    // the next gather.
    std::erase_if(c.all, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : c.all) {
      // A collector can lose its last owner between the erase above and this call. The shared
      // reference then keeps it alive through Collect.
      if (auto strong = weak.lock()) live.push_back(std::move(strong));
    }
  }
  // Collected outside the lock: a collector may wait briefly (for a cache).
  for (const auto& collector : live) {
    for (auto& family : collector->Collect()) families.push_back(std::move(family));
  }
  for (auto& family : process.Collect()) families.push_back(std::move(family));
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return families;
}

}  // namespace morwick::runtime
