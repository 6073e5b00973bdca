// The process-wide metrics registry. All of Morwick's metrics live in it and survive
// configuration reloads; the /metrics endpoint exposes it together with the standard
// process metrics.
#pragma once

#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <vector>

namespace morwick::runtime {

// Metric names are the namespace, an underscore and the name: morwick_signer_sign.
inline constexpr char kMetricsNamespace[] = "morwick";

// The registry. Thread safety: prometheus::Registry and its metrics are safe for
// concurrent use.
prometheus::Registry& Registry();

// Every metric family of the process (the registry's and the process collector's),
// sorted by name. Thread safety: safe for concurrent use.
std::vector<prometheus::MetricFamily> Gather();

}  // namespace morwick::runtime
