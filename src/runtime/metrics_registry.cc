#include "runtime/metrics_registry.h"

#include <algorithm>

#include "runtime/process_collector.h"

namespace morwick::runtime {

prometheus::Registry& Registry() {
  static prometheus::Registry* registry = new prometheus::Registry();  // never destroyed
  return *registry;
}

std::vector<prometheus::MetricFamily> Gather() {
  static const ProcessCollector process;
  std::vector<prometheus::MetricFamily> families = Registry().Collect();
  for (auto& family : process.Collect()) families.push_back(std::move(family));
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return families;
}

}  // namespace morwick::runtime
