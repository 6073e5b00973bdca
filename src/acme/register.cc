/*
 * Assembles the ACME server from its settings and hands it to the manager. The store, external
 * accounts and checker are opened first, so their failures return before anything is added. The
 * store and the account policies are then shared by the server and the issuer's authenticator. The
 * server is added before its HTTPS listener, and the readiness check comes last.
 */
#include "acme/register.h"

#include <filesystem>

#include "acme/jws_request.h"
#include "acme/server.h"
#include "acme/store.h"
#include "acme/validation.h"
#include "base/format.h"
#include "base/secret.h"
#include "config/acme_settings.h"
#include "runtime/http_server.h"

namespace morwick::acme {

namespace {

// The configured store: PostgreSQL when a connection string is set, else the SQLite
// file (its directory created when missing). The connection string is never logged.
base::Result<std::shared_ptr<Store>> OpenStore(const log::Logger& logger,
                                               const config::AcmeStore& config) {
  if (!config.postgres_connection.empty() || !config.postgres_connection_file.empty()) {
    std::string conninfo = config.postgres_connection;
    // The file wins when both settings are given, since its content replaces the inline string.
    if (!config.postgres_connection_file.empty()) {
      auto read = config::ReadPostgresConnectionFile(config.postgres_connection_file.path);
      if (!read) {
        return base::Fail("failed to read %q: %s", config.postgres_connection_file.path,
                          read.error());
      }
      conninfo = std::move(*read);
    }
    auto store = OpenPostgresStore(conninfo);
    // The database object holds its own copy for later connections, so this one can be wiped
    // whether or not opening succeeded.
    base::CleanseString(conninfo);
    if (store) logger.Info("ACME store opened", "database", "postgresql");
    return store;
  }
  const std::filesystem::path directory = std::filesystem::path(config.sqlite_path).parent_path();
  // A bare file name such as "acme.db" has an empty parent path, and there is no directory to
  // create.
  if (!directory.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
      return base::Fail("failed to create ACME state directory %q: %s", directory.string(),
                        ec.message());
    }
  }
  auto store = OpenSQLiteStore(config.sqlite_path);
  if (store) logger.Info("ACME store opened", "database", "sqlite", "path", config.sqlite_path);
  return store;
}

}  // namespace

// Stops at the first error and returns it. Runnables already added to the manager are not removed
// here.
base::Status Register(const log::Logger& parent, const RegisterOptions& options) {
  const log::Logger logger = parent.WithName("acme");
  const config::Acme& config = options.config;
  auto store = OpenStore(logger, config.store.value_or(config::AcmeStore{}));
  if (!store) return base::Fail(store.error());
  auto accounts = ReadExternalAccounts(config);
  if (!accounts) return base::Fail(accounts.error());
  // One shared object serves both newOrder's policy check and the issuer's authorizer, so both
  // apply the same rules to an account.
  auto account_policies =
      std::make_shared<const AccountPolicies>(std::move(*accounts), config.allowed_policies);
  auto checker = NewNetworkChecker(config.validation.value_or(config::AcmeValidation{}));
  if (!checker) return base::Fail(checker.error());

  ServerOptions server_options;
  server_options.config = config;
  server_options.policy_names = options.policy_names;
  server_options.store = *store;
  // The issuer authenticates by account ID, which Finalize passes as the token, so it must look
  // accounts up in the same store as the server.
  server_options.issuer = options.new_issuer(
      logger, std::make_shared<const AccountAuthenticator>(*store, account_policies));
  server_options.account_policies = account_policies;
  server_options.enforcer = options.enforcer;
  server_options.checker = *checker;
  server_options.audit = options.audit;
  server_options.signer = options.signer;
  server_options.logger = logger;
  auto server = Server::New(std::move(server_options));
  if (!server) return base::Fail(server.error());
  if (auto added = options.manager->Add(*server); !added) return added;

  runtime::HttpSettings settings;
  // Bodies up to 1 MiB reach the server, which answers those over its own limit with
  // a problem document.
  settings.max_body_bytes = 1 << 20;
  // The listener's callback holds this shared pointer, which keeps the server alive as long as the
  // callback exists.
  std::shared_ptr<Server> handler = *server;
  std::shared_ptr<runtime::Server> listener = runtime::ServeHTTPSoverTCP(
      logger, [handler](const runtime::HttpRequest& request) { return handler->Handle(request); },
      config.port, options.tls, settings);
  if (auto added = options.manager->Add(listener); !added) return added;
  logger.Info("ACME server enabled", "port", config.port, "directory",
              handler->BaseURL() + "/acme/<policy>/directory");
  if (config.crl && config.crl->enabled.value_or(false)) {
    logger.Info("ACME CRL enabled", "url", handler->BaseURL() + kCRLPath);
  }
  return options.manager->AddReadyzCheck(
      "server/acme", [listener](const runtime::HttpRequest&) { return listener->Ready(); });
}

}  // namespace morwick::acme
