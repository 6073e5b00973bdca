// A control server: plain HTTP on a Unix socket through which a script steers an
// emulator that runs as a program of its own (faults on and off, its state), for
// example `curl --unix-socket DIR/control.sock -X POST -d ... http://control/faults`.
// Whoever may open the socket file controls the emulator: keep it in a private
// directory.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "runtime/http.h"
#include "runtime/server.h"

namespace morwick::fakes::control {

// Thread safety: the handler runs on the server's request tasks, concurrently.
class ControlServer {
 public:
  // Serves `handler` on `socket_path`; listening when it returns.
  static base::Result<std::unique_ptr<ControlServer>> Start(const std::string& socket_path,
                                                            runtime::HttpHandler handler,
                                                            log::Logger logger);
  ~ControlServer();  // stops serving and waits for the server's task

 private:
  ControlServer() = default;

  std::shared_ptr<runtime::Server> server_;
  base::CancelFunc stop_;
  std::thread thread_;
};

// A plain-text answer.
runtime::HttpResponse Text(int status, std::string text);

}  // namespace morwick::fakes::control
