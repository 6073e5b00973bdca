// Health of the framework's watches, queues and reconciles as metrics.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <string>

namespace morwick::kube {

// The metric families, registered once per registry (re-registering returns the
// same families). Names are prefixed with `prefix` and "_kube_".
// Thread safety: prometheus metrics are safe for concurrent use.
struct FrameworkMetrics {
  prometheus::Family<prometheus::Gauge>* watch_up;          // 1 while a watch stream is open
  prometheus::Family<prometheus::Counter>* watch_restarts;  // by resource and reason
  prometheus::Family<prometheus::Counter>* watch_events;    // by resource and type
  prometheus::Family<prometheus::Counter>* relists;         // by resource
  prometheus::Family<prometheus::Gauge>* queue_depth;       // by controller
  prometheus::Family<prometheus::Counter>* reconciles;      // by controller and result
  prometheus::Family<prometheus::Gauge>* leader;            // 1 while this replica leads

  static FrameworkMetrics Register(prometheus::Registry& registry, const std::string& prefix);
};

}  // namespace morwick::kube
