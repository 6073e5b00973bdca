#include "runtime/readyz.h"

#include <utility>
#include <vector>

#include "runtime/http_server.h"
#include "runtime/manager.h"
#include "runtime/router.h"

namespace morwick::runtime {

Readyz::Readyz(const log::Logger& logger, int port)
    : logger_(logger.WithName("readyz").WithValues("path", "/readyz")) {
  server_ = ServeHTTPoverTCP(
      logger_, ExactRouter({{"/readyz", [this](const HttpRequest& r) { return Handle(r); }}}),
      port);
}

void Readyz::AddCheck(std::string name, Checker checker) {
  std::lock_guard lock(mu_);
  while (checks_.contains(name)) name += " (duplicate)";
  logger_.Info("adding readiness check", "name", name);
  checks_.emplace(std::move(name), std::move(checker));
}

base::Status Readyz::Start(const base::Context& ctx) { return server_->Start(ctx); }

HttpResponse Readyz::Handle(const HttpRequest& request) const {
  std::map<std::string, Checker> checks;
  {
    std::lock_guard lock(mu_);
    checks = checks_;
  }
  const bool verbose = request.QueryValue("verbose").has_value();
  bool failed = false;
  std::string body;
  for (const auto& [name, check] : checks) {
    base::Status status = check();
    if (!status && status.error().Is<Degraded>()) {
      body += "[!]" + name + " degraded: " + status.error().message() + "\n";
    } else if (!status) {
      failed = true;
      body += "[-]" + name + " failed: " + status.error().message() + "\n";
    } else if (verbose) {
      body += "[+]" + name + " ok\n";
    }
  }
  if (failed) {
    body += "healthz check failed\n";
  } else {
    body += verbose ? "healthz check passed\n" : "ok\n";
  }
  HttpResponse response;
  response.status = failed ? 500 : 200;
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.headers.Set("X-Content-Type-Options", "nosniff");
  response.body = std::move(body);
  response.on_written = [logger = logger_](const base::Status& written) {
    if (!written) logger.Error(written.error(), "failed to write readyz response");
  };
  return response;
}

}  // namespace morwick::runtime
