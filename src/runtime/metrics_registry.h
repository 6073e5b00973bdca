// The process-wide metrics registry. All of Morwick's metrics live in it and survive
// configuration reloads; the /metrics endpoint exposes it together with the standard
// process metrics.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <memory>
#include <vector>

namespace morwick::runtime {

// Metric names are the namespace, an underscore and the name: morwick_signer_sign.
inline constexpr char kMetricsNamespace[] = "morwick";

// The registry. Thread safety: prometheus::Registry and its metrics are safe for
// concurrent use.
prometheus::Registry& Registry();

// Adds a collector whose metrics are computed at every gather, for as long as it
// lives: a collector of a component that is replaced (on reload) leaves with it.
// Thread safety: safe for concurrent use.
void AddCollector(std::weak_ptr<prometheus::Collectable> collector);

// Every metric family of the process (the registry's, the added collectors' and the
// process collector's), sorted by name. Thread safety: safe for concurrent use.
std::vector<prometheus::MetricFamily> Gather();

}  // namespace morwick::runtime
