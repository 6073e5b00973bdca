/*
 * Exposes the readiness outcomes as one gauge family with a sample for each pair of check and
 * state. Every Collect runs the checks through Readyz::Evaluate, so a gather takes at least as
 * long as they do.
 */
#include "runtime/readyz_collector.h"

#include <prometheus/metric_family.h>

#include <array>
#include <utility>
#include <vector>

#include "runtime/metrics_registry.h"

namespace morwick::runtime {
namespace {

// Collect emits one sample per row. A new state needs a row here, or a check in that state would
// show 0 in every sample.
constexpr std::array<std::pair<CheckResult::State, const char*>, 3> kStates = {{
    {CheckResult::State::kOk, "ok"},
    {CheckResult::State::kDegraded, "degraded"},
    {CheckResult::State::kFailed, "failed"},
}};

class ReadyzCollector : public prometheus::Collectable {
 public:
  explicit ReadyzCollector(std::shared_ptr<const Readyz> readyz) : readyz_(std::move(readyz)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family;
    family.name = std::string(kMetricsNamespace) + "_readyz_check";
    family.help =
        "Whether a readiness check of /readyz is in the state 'state' (ok, degraded or failed): "
        "1 for its current state, 0 for the others.";
    family.type = prometheus::MetricType::Gauge;
    for (const CheckResult& result : readyz_->Evaluate()) {
      for (const auto& [state, text] : kStates) {
        prometheus::ClientMetric metric;
        metric.label = {{"name", result.name}, {"state", text}};
        // A degraded check gives 0 for ok, 1 for degraded and 0 for failed; two checks give six
        // samples.
        metric.gauge.value = result.state == state ? 1 : 0;
        family.metric.push_back(std::move(metric));
      }
    }
    return {family};
  }

 private:
  const std::shared_ptr<const Readyz> readyz_;
};

}  // namespace

std::shared_ptr<prometheus::Collectable> NewReadyzCollector(std::shared_ptr<const Readyz> readyz) {
  return std::make_shared<ReadyzCollector>(std::move(readyz));
}

}  // namespace morwick::runtime
