/*
 * Starts an HTTPS server on its own thread with a certificate issued for the requested host, and
 * builds JSON responses for its handlers. Start returns only once the server reports ready, or
 * else tears it down and returns the cause. The destructor cancels the context the thread runs
 * under, then joins it.
 */
#include "https_server.h"

#include "base/format.h"

namespace morwick::fakes::orb {
namespace {

// Presents the one issued certificate in every handshake, whatever name the client asks for.
class FixedTls : public runtime::TlsConfigProvider {
 public:
  explicit FixedTls(kova::EmulatorCA::ServerCredentials credentials)
      : credentials_(std::move(credentials)) {}
  base::Result<runtime::TlsCredentials> GetCertificate(const runtime::ClientHelloInfo&) override {
    return runtime::TlsCredentials{{credentials_.certificate}, credentials_.key};
  }
  int MinVersion() const override { return 771; }

 private:
  kova::EmulatorCA::ServerCredentials credentials_;
};

}  // namespace

runtime::HttpResponse Json(int status, const std::string& body) {
  runtime::HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = body;
  return r;
}

runtime::HttpResponse Reply(int status, const nlohmann::json& body) {
  return Json(status, body.dump());
}

base::Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const log::Logger& logger,
                                                              runtime::HttpHandler handler,
                                                              const std::string& host, int port,
                                                              const kova::EmulatorCA& ca) {
  base::Result<kova::EmulatorCA::ServerCredentials> credentials = ca.IssueServerCertificate(host);
  if (!credentials) return std::unexpected(credentials.error());
  std::unique_ptr<HttpsServer> server(new HttpsServer());
  server->host_ = host;
  runtime::HttpSettings settings;
  settings.host = host;
  server->server_ = runtime::ServeHTTPSoverTCP(logger, std::move(handler), port,
                                               std::make_shared<FixedTls>(*credentials), settings);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  server->stop_ = cancel;
  // Shared with the thread, which on success outlives this function and writes its result much
  // later.
  auto outcome = std::make_shared<base::Status>();
  server->thread_ = std::thread(
      [running = server->server_, ctx = ctx, outcome] { *outcome = running->Start(ctx); });
  auto [wait_ctx, wait_cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::Status ready = server->server_->WaitForReady(wait_ctx);
  wait_cancel();
  if (!ready) {
    // Destroying the server joins the thread, so outcome is final and can be read without a lock.
    // The server's own error is preferred, as it tells more than a failed wait; the wait's error
    // is used when the server ended without one.
    server.reset();
    if (!*outcome) return std::unexpected(outcome->error());
    return std::unexpected(ready.error());
  }
  return server;
}

HttpsServer::~HttpsServer() {
  if (stop_) stop_();
  if (thread_.joinable()) thread_.join();
}

// Asks the server, since a requested port of 0 is replaced by the one actually bound; gives 0 if
// the server reports none.
int HttpsServer::Port() const { return server_->Port().value_or(0); }

std::string HttpsServer::BaseURL() const {
  const bool v6 = host_.find(':') != std::string::npos;
  const std::string shown = host_ == "0.0.0.0" ? "127.0.0.1" : (v6 ? "[" + host_ + "]" : host_);
  return base::Sprintf("https://%s:%d", shown, Port());
}

}  // namespace morwick::fakes::orb
