/*
 * Serves the gathered metrics as text over HTTP and ties that server to the manager. NewMetrics
 * builds the server, adds it as a runnable and registers its readiness check. Each request for the
 * route then runs HandleMetrics, which gathers afresh, serializes and, if the client accepts it,
 * compresses.
 */
#include "runtime/metrics_service.h"

#include <prometheus/text_serializer.h>

#include <sstream>

#include "log/global.h"
#include "runtime/gzip.h"
#include "runtime/http_server.h"
#include "runtime/metrics_registry.h"
#include "runtime/router.h"

namespace morwick::runtime {

HttpResponse HandleMetrics(const HttpRequest& request) {
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, Gather());
  HttpResponse response;
  response.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  response.body = std::move(text).str();
  auto accept = request.headers.Get("Accept-Encoding");
  if (accept && AcceptsGzip(*accept)) {
    auto compressed = Gzip(response.body);
    if (compressed) {
      // The header is set only once Gzip has succeeded, so it never announces gzip over a plain
      // body.
      response.body = std::move(*compressed);
      response.headers.Set("Content-Encoding", "gzip");
    } else {
      // Compression failing is no reason to withhold the metrics: send them plain.
      log::FromContext(request.context).Error(compressed.error(), "failed to compress metrics");
    }
  }
  return response;
}

base::Result<std::shared_ptr<Server>> NewMetrics(const log::Logger& logger, Interface& manager,
                                                 int port) {
  const log::Logger metrics_logger = logger.WithName("metrics").WithValues("path", "/metrics");
  auto server = ServeHTTPoverTCP(metrics_logger, ExactRouter({{"/metrics", HandleMetrics}}), port);
  // Add comes first: if it fails, no readiness check is left behind for a server that the manager
  // will not run.
  if (auto added = manager.Add(server); !added) return std::unexpected(added.error());
  auto checked = manager.AddReadyzCheck(
      "server/metrics", [server](const HttpRequest&) { return server->Ready(); });
  if (!checked) return std::unexpected(checked.error());
  return server;
}

}  // namespace morwick::runtime
