/*
 * Counts requests and measures their duration for three API servers, each with a counter family
 * and a histogram family in the shared Prometheus registry. The families are created on the first
 * call of an accessor, which the constant at the end forces at program start. Record then selects
 * a series by its labels and updates it.
 */
#include "api/request_metrics.h"

#include <prometheus/registry.h>

#include <chrono>

#include "runtime/metrics_registry.h"

namespace morwick::api {
namespace {

// The twentieth bound is 0.0001 * 1.75^19, about 4.15 s; slower requests count only in the
// implicit +Inf bucket.
prometheus::Histogram::BucketBoundaries Buckets() {
  prometheus::Histogram::BucketBoundaries buckets;
  double bound = 0.0001;
  for (int i = 0; i < 20; ++i, bound *= 1.75) buckets.push_back(bound);
  return buckets;
}

std::string Name(std::string_view prefix, std::string_view suffix) {
  return std::string(runtime::kMetricsNamespace) + "_" + std::string(prefix) + std::string(suffix);
}

}  // namespace

RequestMetrics::RequestMetrics(std::string_view prefix, std::string_view total_help,
                               std::string_view duration_help)
    : total_(prometheus::BuildCounter()
                 .Name(Name(prefix, "_requests_total"))
                 .Help(std::string(total_help))
                 .Register(runtime::Registry())),
      duration_(prometheus::BuildHistogram()
                    .Name(Name(prefix, "_requests_duration_seconds"))
                    .Help(std::string(duration_help))
                    .Register(runtime::Registry())) {}

void RequestMetrics::Record(std::string_view counter_method, std::string_view histogram_method,
                            bool success, base::Duration elapsed) {
  static const prometheus::Histogram::BucketBoundaries buckets = Buckets();
  // Add returns the existing series when the labels are already known, so repeated calls raise the
  // same counter.
  total_.Add({{"method", std::string(counter_method)}, {"success", success ? "1" : "0"}})
      .Increment();
  // There is no success label here, so failures and successes share a series. Durations are
  // observed in seconds: 250 ms becomes 0.25 and falls under the bound of about 0.253.
  duration_.Add({{"method", std::string(histogram_method)}}, buckets)
      .Observe(std::chrono::duration<double>(elapsed).count());
}

// Created on first use, so it can be called at any stage of static initialization, and never
// freed, so no destructor runs at exit.
RequestMetrics& RESTMetrics() {
  static RequestMetrics* metrics = new RequestMetrics(
      "rest",
      "Total number of requests received by the REST server. 'success' is 1 if there is no "
      "error, 0 otherwise.",
      "Duration of requests received by the REST server.");
  return *metrics;
}

RequestMetrics& GRPCMetrics() {
  static RequestMetrics* metrics = new RequestMetrics(
      "grpc",
      "Total number of requests received by the gRPC server. 'success' is 1 if there is no "
      "error, 0 otherwise.",
      "Duration of requests received by the gRPC server.");
  return *metrics;
}

RequestMetrics& IIDRESTMetrics() {
  static RequestMetrics* metrics = new RequestMetrics(
      "iid_rest",
      "Total number of IID requests received by the REST server. 'success' is 1 if there is no "
      "error, 0 otherwise.",
      "Duration of IID requests received by the REST server.");
  return *metrics;
}

// The families exist from the start of the process, whether or not a server is
// configured, so that dashboards see them at zero.
[[maybe_unused]] const bool kRegisteredAtStart =
    (RESTMetrics(), GRPCMetrics(), IIDRESTMetrics(), true);

}  // namespace morwick::api
