/*
 * Keeps the key authorizations of pending http-01 challenges in a map and serves them over plain
 * HTTP on the loopback address. Put and Remove change the map while server threads may be reading
 * it in Handle, so all three take the same mutex.
 */
#include "acme_orders/http01_responder.h"

#include <string_view>

#include "runtime/http_server.h"

namespace morwick::bench {

void Http01Responder::Put(const std::string& token, std::string key_authorization) {
  std::lock_guard lock(mu_);
  answers_[token] = std::move(key_authorization);
}

void Http01Responder::Remove(const std::string& token) {
  std::lock_guard lock(mu_);
  answers_.erase(token);
}

runtime::HttpResponse Http01Responder::Handle(const runtime::HttpRequest& request) const {
  constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
  runtime::HttpResponse response;
  response.status = 404;
  if (request.method != "GET" || !request.path.starts_with(kPrefix)) return response;
  std::lock_guard lock(mu_);
  auto it = answers_.find(request.path.substr(kPrefix.size()));
  if (it == answers_.end()) return response;
  response.status = 200;
  response.headers.Set("Content-Type", "text/plain");
  // Copied while the lock is held, since a Remove on another thread could otherwise free the
  // string during the copy.
  response.body = it->second;
  return response;
}

std::shared_ptr<runtime::Server> Http01Responder::Serve(
    std::shared_ptr<const Http01Responder> responder, int port) {
  runtime::HttpSettings settings;
  settings.host = "127.0.0.1";
  settings.handler_threads = 2;
  // The lambda holds its own shared_ptr, so the responder lives at least as long as the handler.
  return runtime::ServeHTTPoverTCP(
      log::Logger(), [responder](const runtime::HttpRequest& r) { return responder->Handle(r); },
      port, settings);
}

}  // namespace morwick::bench
