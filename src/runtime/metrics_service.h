// The Prometheus metrics endpoint: GET /metrics on a plain HTTP server.
#pragma once

#include <memory>

#include "base/error.h"
#include "log/logger.h"
#include "runtime/http.h"
#include "runtime/manager.h"
#include "runtime/server.h"

namespace morwick::runtime {

// Answers with the text exposition format of every metric of the process (Gather()),
// gzip-compressed when the request's Accept-Encoding allows it.
HttpResponse HandleMetrics(const HttpRequest& request);

// Builds the metrics server on TCP `port`, adds it to `manager` with the readiness check
// "server/metrics" (ready once listening) and returns it. Errors of the manager are
// returned unchanged.
base::Result<std::shared_ptr<Server>> NewMetrics(const log::Logger& logger, Interface& manager,
                                                 int port);

}  // namespace morwick::runtime
