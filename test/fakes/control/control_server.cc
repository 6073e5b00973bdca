/*
 * Serves an HTTP handler on a Unix socket from a background thread. Start waits up to 30 seconds
 * for readiness and hands out the object only if that succeeds; destroying the object cancels the
 * server's context and joins the thread.
 */
#include "control/control_server.h"

#include "runtime/http_server.h"

namespace morwick::fakes::control {

base::Result<std::unique_ptr<ControlServer>> ControlServer::Start(const std::string& socket_path,
                                                                  runtime::HttpHandler handler,
                                                                  log::Logger logger) {
  std::unique_ptr<ControlServer> control(new ControlServer());
  control->server_ =
      runtime::ServeHTTPoverUNIX(logger.WithName("control"), std::move(handler), socket_path);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  control->stop_ = cancel;
  auto outcome = std::make_shared<base::Status>();
  // The status is shared with the thread, so it outlives the control object on the failure path,
  // and it is read only after the join has ordered the two accesses.
  control->thread_ = std::thread(
      [server = control->server_, ctx = ctx, outcome] { *outcome = server->Start(ctx); });
  auto [wait_ctx, wait_cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::Status ready = control->server_->WaitForReady(wait_ctx);
  wait_cancel();
  if (!ready) {
    control.reset();  // joins the server's task, which has set the outcome
    if (!*outcome) return std::unexpected(outcome->error());
    return std::unexpected(ready.error());
  }
  return control;
}

ControlServer::~ControlServer() {
  // Cancelling must precede the join, which otherwise waits on a server nobody has told to stop.
  stop_();
  if (thread_.joinable()) thread_.join();
}

runtime::HttpResponse Text(int status, std::string text) {
  runtime::HttpResponse response;
  response.status = status;
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(text) + "\n";
  return response;
}

}  // namespace morwick::fakes::control
