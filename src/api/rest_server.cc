/*
 * Assembles the REST server from its configuration and gives it to the manager. The presence of
 * the TLS section decides everything: with it, bearer tokens are checked by the shared HTTPS
 * authenticator; without it, the credential is the empty token and a Unix authenticator is built
 * from the policies. Both branches end with a server that is added first and then watched by a
 * readiness check.
 */
#include "api/rest_server.h"

#include "api/rest_handler.h"
#include "api/tls_manager.h"
#include "auth/empty_token.h"
#include "runtime/http_server.h"

namespace morwick::api::rest {

base::Status Register(const log::Logger& parent, const Options& options) {
  const log::Logger logger = parent.WithName("rest");
  runtime::Interface& manager = *options.manager;
  std::shared_ptr<runtime::Server> server;
  runtime::HttpSettings settings;
  settings.handler_threads = options.handler_threads;
  if (options.config.tls) {
    auto handler = std::make_shared<MorwickHandler>(
        options.new_issuer(logger, options.https_authenticator), logger, BearerToken);
    runtime::HttpHandler router = RegisterHandlersWithBaseURL(handler, "");
    auto tls = RegisterTLS(logger, "rest", manager, options.tls_signer, *options.config.tls,
                           options.dev_mode);
    // Leaving here means that no REST server has been created or added.
    if (!tls) return std::unexpected(tls.error());
    server = runtime::ServeHTTPSoverTCP(logger, std::move(router), options.config.port, *tls,
                                         settings);
  } else {
    std::shared_ptr<const auth::Authenticator> authenticator = auth::NewUnix(options.auth_config);
    auto handler = std::make_shared<MorwickHandler>(options.new_issuer(logger, authenticator),
                                                    logger, NoToken);
    runtime::HttpHandler router = RegisterHandlersWithBaseURL(handler, "");
    const std::string path = options.config.uds ? options.config.uds->socket_path : "";
    server = runtime::ServeHTTPoverUNIX(logger, std::move(router), path, settings);
  }
  if (auto added = manager.Add(server); !added) return added;
  // The check shares ownership of the server, so Ready() can be called for as long as the manager
  // keeps the check.
  return manager.AddReadyzCheck("server/rest",
                                [server](const runtime::HttpRequest&) { return server->Ready(); });
}

}  // namespace morwick::api::rest
