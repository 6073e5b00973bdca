#include "acme/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <string>

#include "runtime/metrics_registry.h"

namespace morwick::acme {
namespace {

std::string Name(std::string_view suffix) {
  return std::string(runtime::kMetricsNamespace) + "_acme_" + std::string(suffix);
}

class PrometheusMetrics : public Metrics {
 public:
  PrometheusMetrics()
      : requests_(prometheus::BuildCounter()
                      .Name(Name("requests_total"))
                      .Help("Requests received by the ACME server, by resource and HTTP status.")
                      .Register(runtime::Registry())),
        orders_(prometheus::BuildCounter()
                    .Name(Name("orders_total"))
                    .Help("ACME orders entering each state (pending, ready, processing, valid, "
                          "invalid).")
                    .Register(runtime::Registry())),
        validations_(prometheus::BuildCounter()
                         .Name(Name("validations_total"))
                         .Help("ACME challenge validations by challenge type and outcome "
                               "(valid, invalid).")
                         .Register(runtime::Registry())) {}

  void Request(std::string_view resource, int code) override {
    requests_.Add({{"resource", std::string(resource)}, {"code", std::to_string(code)}})
        .Increment();
  }
  void Order(std::string_view state) override {
    orders_.Add({{"state", std::string(state)}}).Increment();
  }
  void Validation(std::string_view type, bool valid) override {
    validations_.Add({{"type", std::string(type)}, {"outcome", valid ? "valid" : "invalid"}})
        .Increment();
  }

 private:
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Counter>& orders_;
  prometheus::Family<prometheus::Counter>& validations_;
};

}  // namespace

Metrics& Metrics::Get() {
  static Metrics* metrics = new PrometheusMetrics();
  return *metrics;
}

}  // namespace morwick::acme
