// The standard process metrics that Prometheus users expect, read from /proc on every
// collection: process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

namespace morwick::runtime {

// Thread safety: Collect is safe for concurrent use.
class ProcessCollector : public prometheus::Collectable {
 public:
  // Families whose source cannot be read are left out.
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace morwick::runtime
