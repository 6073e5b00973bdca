/*
 * Registers the API servers named in the agent's configuration with one manager. A single issuer
 * factory is built up front and given to each server, so that issuers made for different
 * authenticators share the policy enforcer, the signer and the audit log. The server,
 * instance-identity and ACME sections are then handled in turn: a missing section is skipped, and
 * the first failing step ends the function with its error.
 */
#include "api/register.h"

#include "acme/register.h"
#include "api/grpc_server.h"
#include "api/iid_server.h"
#include "api/rest_server.h"
#include "api/tls_manager.h"
#include "base/format.h"
#include "issuer/issuer.h"
#include "runtime/http_server.h"

namespace morwick::api {

base::Status Register(const log::Logger& parent, const Options& options) {
  const log::Logger logger = parent.WithName("server");
  // Zero leaves the choice to the server's default. If that default were 32, 64 signing sessions
  // would give 64 tasks, while 16 would give 0 and so keep the 32.
  const int handler_threads =
      options.signing_sessions > runtime::DefaultHandlerThreads() ? options.signing_sessions : 0;
  const issuer::Options issuer_options{options.policy_enforcer, options.signer, options.log_cert};
  // The options are captured by value, so the factory stays usable after this function returns.
  const NewIssuerFunc new_issuer = [issuer_options](
                                       const log::Logger& issuer_logger,
                                       std::shared_ptr<const auth::Authenticator> authenticator) {
    return issuer::New(issuer_options, issuer_logger, std::move(authenticator));
  };

  if (options.config) {
    const config::Server& server = *options.config;
    // Calling an empty std::function would throw, so that case becomes an ordinary error first.
    if (!options.new_https)
      return base::Fail("failed to create authenticator: %w",
                        base::Error("no authenticator defined"));
    // Built even if neither gRPC nor REST is configured, so a failure here is reported in that
    // case as well. The two servers share the one authenticator.
    auto https = options.new_https(*options.manager, server);
    if (!https) return base::Fail("failed to create authenticator: %w", https.error());
    if (server.grpc) {
      grpcapi::Options grpc_options;
      grpc_options.manager = options.manager;
      grpc_options.tls_signer = options.signer;
      grpc_options.new_issuer = new_issuer;
      grpc_options.https_authenticator = *https;
      grpc_options.auth_config = server.authentication;
      grpc_options.config = *server.grpc;
      grpc_options.dev_mode = options.dev_mode;
      if (auto registered = grpcapi::Register(logger, grpc_options); !registered) return registered;
    }
    if (server.rest) {
      rest::Options rest_options;
      rest_options.manager = options.manager;
      rest_options.tls_signer = options.signer;
      rest_options.new_issuer = new_issuer;
      rest_options.https_authenticator = *https;
      rest_options.config = *server.rest;
      rest_options.auth_config = server.authentication;
      rest_options.dev_mode = options.dev_mode;
      rest_options.handler_threads = handler_threads;
      if (auto registered = rest::Register(logger, rest_options); !registered) return registered;
    }
  }
  if (options.iid_config && options.iid_config->cloud_providers) {
    const config::CloudProviders& clouds = *options.iid_config->cloud_providers;
    // A section that enables no cloud starts no server, and the TLS settings that iid::Register
    // insists on are then not required.
    if (clouds.aws || clouds.google || clouds.azure) {
      iid::Options iid_options;
      iid_options.manager = options.manager;
      iid_options.tls_signer = options.signer;
      iid_options.new_issuer = new_issuer;
      iid_options.config = *options.iid_config;
      iid_options.dev_mode = options.dev_mode;
      iid_options.handler_threads = handler_threads;
      if (auto registered = iid::Register(logger, iid_options); !registered) return registered;
    }
  }
  if (options.acme_config) {
    const config::Acme& acme_config = *options.acme_config;
    // Tested before anything is registered for ACME; the dereference in the next step relies on
    // it.
    if (!acme_config.tls) return base::Fail("no TLS settings for the ACME server");
    auto tls = RegisterTLS(logger, "acme", *options.manager, options.signer, *acme_config.tls,
                           options.dev_mode);
    if (!tls) return std::unexpected(tls.error());
    acme::RegisterOptions acme_options;
    acme_options.manager = options.manager;
    acme_options.tls = *tls;
    acme_options.new_issuer = new_issuer;
    acme_options.enforcer = options.policy_enforcer;
    acme_options.audit = options.log_cert;
    acme_options.signer = options.signer;
    acme_options.config = acme_config;
    acme_options.policy_names = options.policy_names;
    return acme::Register(logger, acme_options);
  }
  return base::Ok();
}

}  // namespace morwick::api
