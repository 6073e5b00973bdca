/*
 * Assembles the HTTPS server that issues certificates for cloud instance identities. For each
 * configured cloud it builds an authenticator, wraps it in an issuer from the caller's factory,
 * and hands the issuers to one IidHandler behind a router. TLS is registered next, since the
 * server takes its result. The server joins the manager after that, so a failure while building an
 * authenticator leaves no server added.
 */
#include "api/iid_server.h"

#include "api/iid_handler.h"
#include "api/tls_manager.h"
#include "auth/aws.h"
#include "auth/azure.h"
#include "auth/google.h"
#include "base/format.h"
#include "runtime/http_server.h"

namespace morwick::api::iid {
namespace {

// `options` with the URL of the configuration when it names none itself.
auth::CloudKeySetOptions WithURL(auth::CloudKeySetOptions options, const std::string& configured) {
  if (options.jwks_url.empty()) options.jwks_url = configured;
  return options;
}

}  // namespace

base::Status Register(const log::Logger& parent, const Options& options) {
  const log::Logger logger = parent.WithName("iidrest");
  runtime::Interface& manager = *options.manager;
  const config::IdentityDocument& config = options.config;
  if (!config.server || !config.server->tls) {
    return base::Fail("no TLS settings for the instance identity server");
  }
  // A missing section reads as one with nothing set, so the uses below need no separate case for
  // it.
  const config::CloudKeySources sources = config.key_sources.value_or(config::CloudKeySources{});
  // An issuer left null marks its cloud as not configured; its requests are then refused with 400.
  std::shared_ptr<const issuer::Interface> aws;
  std::shared_ptr<const issuer::Interface> google;
  std::shared_ptr<const issuer::Interface> azure;
  const config::CloudProviders clouds = config.cloud_providers.value_or(config::CloudProviders{});
  if (clouds.aws) {
    std::shared_ptr<const auth::AwsCertificates> certificates = auth::AwsCertificates::Builtin();
    // The built-in certificates serve unless a file is named. A file that fails to load ends the
    // registration and does not fall back to the built-in set.
    if (!sources.aws_certificates_file.empty()) {
      auto extended = auth::AwsCertificates::ExtendedByFile(sources.aws_certificates_file.path);
      if (!extended) return base::Fail(extended.error());
      certificates = std::move(*extended);
    }
    aws = options.new_issuer(logger, std::make_shared<auth::Aws>(*clouds.aws, options.dev_mode,
                                                                 std::move(certificates)));
  }
  if (clouds.google) {
    auto authenticator = auth::NewGoogle(manager, *clouds.google, options.dev_mode,
                                         WithURL(options.google_key_set, sources.google_jwks_url));
    if (!authenticator) return base::Fail(authenticator.error());
    google = options.new_issuer(logger, std::move(*authenticator));
  }
  if (clouds.azure) {
    auto authenticator = auth::NewAzure(manager, *clouds.azure, options.dev_mode,
                                        WithURL(options.azure_key_set, sources.azure_jwks_url));
    if (!authenticator) return base::Fail(authenticator.error());
    azure = options.new_issuer(logger, std::move(*authenticator));
  }
  // The base URL is empty, so the routes start directly at /v1/iidcertificaterequest/.
  runtime::HttpHandler router = RegisterHandlersWithBaseURL(
      std::make_shared<IidHandler>(std::move(aws), std::move(google), std::move(azure)), "");

  auto tls = RegisterTLS(logger, "iidrest", manager, options.tls_signer, *config.server->tls,
                         options.dev_mode);
  if (!tls) return std::unexpected(tls.error());
  runtime::HttpSettings settings;
  settings.handler_threads = options.handler_threads;
  std::shared_ptr<runtime::Server> server =
      runtime::ServeHTTPSoverTCP(logger, std::move(router), config.server->port, *tls, settings);
  if (auto added = manager.Add(server); !added) return added;
  // The check holds its own reference to the server, so Ready() is called on a live object for as
  // long as the check exists.
  return manager.AddReadyzCheck("server/iidrest",
                                [server](const runtime::HttpRequest&) { return server->Ready(); });
}

}  // namespace morwick::api::iid
