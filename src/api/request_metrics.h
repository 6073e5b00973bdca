// The request counter and duration histogram that every API server keeps in the
// process-wide metrics registry.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <string>
#include <string_view>

#include "base/duration.h"

namespace morwick::api {

// "<prefix>_requests_total" (labels "method", "success") and
// "<prefix>_requests_duration_seconds" (label "method"; 20 buckets from 0.0001 s, each
// 1.75 times the previous), in the namespace "morwick".
// Thread safety: safe for concurrent use.
class RequestMetrics {
 public:
  RequestMetrics(std::string_view prefix, std::string_view total_help,
                 std::string_view duration_help);

  // Counts one request under `counter_method` and observes its duration under
  // `histogram_method`.
  void Record(std::string_view counter_method, std::string_view histogram_method, bool success,
              base::Duration elapsed);

 private:
  prometheus::Family<prometheus::Counter>& total_;
  prometheus::Family<prometheus::Histogram>& duration_;
};

// The REST server's metrics ("rest").
RequestMetrics& RESTMetrics();
// The gRPC server's metrics ("grpc").
RequestMetrics& GRPCMetrics();
// The instance-identity REST server's metrics ("iid_rest").
RequestMetrics& IIDRESTMetrics();

}  // namespace morwick::api
