// The ACME bench client's http-01 responder: answers
// GET /.well-known/acme-challenge/<token> with the key authorization put for the token.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/http.h"
#include "runtime/server.h"

namespace morwick::bench {

// Thread safety: safe for concurrent use.
class Http01Responder {
 public:
  void Put(const std::string& token, std::string key_authorization);
  void Remove(const std::string& token);
  runtime::HttpResponse Handle(const runtime::HttpRequest& request) const;

  // A plain HTTP server on 127.0.0.1:`port` whose requests go to `responder`.
  static std::shared_ptr<runtime::Server> Serve(std::shared_ptr<const Http01Responder> responder,
                                                int port);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> answers_;  // guarded by mu_
};

}  // namespace morwick::bench
