// Reads one metric of the process registry, for tests that check what was counted.
#pragma once

#include <map>
#include <string>

#include "runtime/metrics_registry.h"

namespace morwick::testing {

// The value of the counter or gauge `name` with exactly `labels` (the sample count
// of a histogram); 0 when there is none.
inline double MetricValue(const std::string& name,
                          const std::map<std::string, std::string>& labels = {}) {
  for (const auto& family : runtime::Gather()) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      std::map<std::string, std::string> got;
      for (const auto& label : metric.label) got[label.name] = label.value;
      if (got != labels) continue;
      switch (family.type) {
        case prometheus::MetricType::Histogram:
          return static_cast<double>(metric.histogram.sample_count);
        case prometheus::MetricType::Gauge:
          return metric.gauge.value;
        default:
          return metric.counter.value;
      }
    }
  }
  return 0;
}

}  // namespace morwick::testing
