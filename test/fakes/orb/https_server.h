// An HTTPS server for the emulators, with a certificate from the emulator's own root
// CA, served on a task of its own until destroyed.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/error.h"
#include "emulator_pki.h"
#include "log/logger.h"
#include "runtime/http_server.h"

namespace morwick::fakes::orb {

// Thread safety: Port and BaseURL are safe for concurrent use.
class HttpsServer {
 public:
  // Starts serving `handler` on host:port (0 picks a free port); ready when it returns.
  static base::Result<std::unique_ptr<HttpsServer>> Start(const log::Logger& logger,
                                                          runtime::HttpHandler handler,
                                                          const std::string& host, int port,
                                                          const kova::EmulatorCA& ca);
  ~HttpsServer();  // stops serving and waits for the task

  int Port() const;
  // https://<host>:<port>, with 127.0.0.1 for a wildcard host.
  std::string BaseURL() const;

 private:
  HttpsServer() = default;
  std::string host_;
  std::shared_ptr<runtime::Server> server_;
  base::CancelFunc stop_;
  std::thread thread_;
};

// A JSON answer.
runtime::HttpResponse Json(int status, const std::string& body);
runtime::HttpResponse Reply(int status, const nlohmann::json& body);  // Json of body.dump()

}  // namespace morwick::fakes::orb
