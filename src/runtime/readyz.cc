/*
 * Keeps named readiness checks and turns their outcomes into an HTTP answer. A request passes
 * through the router to Handle, which calls Evaluate; that copies the checks under the mutex, runs
 * them in name order and sorts errors into degraded and failed. AllPass then gives the verdict,
 * the same one for any caller that has results from Evaluate.
 */
#include "runtime/readyz.h"

#include <utility>
#include <vector>

#include "runtime/http_server.h"
#include "runtime/manager.h"
#include "runtime/router.h"

namespace morwick::runtime {

Readyz::Readyz(const log::Logger& logger, int port)
    : logger_(logger.WithName("readyz").WithValues("path", "/readyz")) {
  // The route captures this, so the object must outlive any request that the server is still
  // handling.
  server_ = ServeHTTPoverTCP(
      logger_, ExactRouter({{"/readyz", [this](const HttpRequest& r) { return Handle(r); }}}),
      port);
}

void Readyz::AddCheck(std::string name, Checker checker) {
  // The search for a free name and the insertion share one lock. Otherwise two callers could
  // settle on the same name, and emplace would drop the second checker without an error.
  std::lock_guard lock(mu_);
  while (checks_.contains(name)) name += " (duplicate)";
  logger_.Info("adding readiness check", "name", name);
  checks_.emplace(std::move(name), std::move(checker));
}

base::Status Readyz::Start(const base::Context& ctx) { return server_->Start(ctx); }

bool AllPass(const std::vector<CheckResult>& results) {
  for (const CheckResult& result : results) {
    if (result.state == CheckResult::State::kFailed) return false;
  }
  // An empty list passes, so a process without checks counts as ready.
  return true;
}

std::vector<CheckResult> Readyz::Evaluate() const {
  std::map<std::string, Checker> checks;
  {
    std::lock_guard lock(mu_);
    // The checks run on a copy, so a slow one does not hold up AddCheck, and one that calls
    // AddCheck does not deadlock.
    checks = checks_;
  }
  std::vector<CheckResult> results;
  results.reserve(checks.size());
  for (const auto& [name, check] : checks) {
    const base::Status status = check();
    CheckResult result{name, CheckResult::State::kOk, ""};
    if (!status) {
      result.state = status.error().Is<Degraded>() ? CheckResult::State::kDegraded
                                                   : CheckResult::State::kFailed;
      result.message = status.error().message();
    }
    results.push_back(std::move(result));
  }
  return results;
}

HttpResponse Readyz::Handle(const HttpRequest& request) const {
  const std::vector<CheckResult> results = Evaluate();
  const bool verbose = request.QueryValue("verbose").has_value();
  const bool failed = !AllPass(results);
  std::string body;
  for (const CheckResult& result : results) {
    switch (result.state) {
      case CheckResult::State::kDegraded:
        body += "[!]" + result.name + " degraded: " + result.message + "\n";
        break;
      case CheckResult::State::kFailed:
        body += "[-]" + result.name + " failed: " + result.message + "\n";
        break;
      case CheckResult::State::kOk:
        // Without verbose, one passing and one degraded check give the "[!]" line followed by
        // "ok", with status 200.
        if (verbose) body += "[+]" + result.name + " ok\n";
        break;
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
