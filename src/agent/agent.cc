/*
 * Builds one run's components onto a single manager and then runs them. Agent::New creates the
 * policy enforcer, the audit function and the signer first, because the later steps take them: the
 * bootstrap, the servers, the renewer and the controller share the one signer. Each step registers
 * with the manager or returns an error that ends New; running is left to Agent::Start, which hands
 * control to the manager. A file change becomes a SIGHUP to the process itself, so a reload takes
 * the same path as one asked for from outside.
 */
#include "agent/agent.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "agent/renewer.h"
#include "api/register.h"
#include "auth/new_https.h"
#include "base/format.h"
#include "bootstrap/select.h"
#include "config/file_paths.h"
#include "controller/register.h"
#include "issuer/audit_log.h"
#include "policy/enforcer.h"
#include "process/service_notify.h"
#include "process/version.h"
#include "runtime/fsnotify.h"
#include "runtime/metrics_service.h"
#include "signer/new.h"
#include "signer/public_server.h"
#include "signer/usage_collector.h"

namespace morwick::agent {
namespace {

// Returns a callable in both successful cases: when logging is disabled it is a function that does
// nothing, so the server and the controller can take it without a special case. The bootstrap type
// is checked only when logging is enabled, so other bootstrap types work as long as it stays off.
base::Result<issuer::auditlog::LogCert> AuditFunction(const log::Logger& logger,
                                                      const config::Config& config,
                                                      const RemoteConfig& remote) {
  if (!remote.enable_issuance_audit_log) {
    logger.Info("detailed certificate logging is disabled");
    return issuer::auditlog::LogCert([](const log::Logger&, const issuer::auditlog::Data&) {});
  }
  const config::BootstrapTalvex* talvex = nullptr;
  if (config.bootstrap.kova) talvex = &*config.bootstrap.kova;
  if (config.bootstrap.orb) talvex = &*config.bootstrap.orb;
  // The dereference of talvex below depends on this check: the pointer is set only from the kova
  // or orb block.
  if (config.bootstrap.Type() != "kova" && config.bootstrap.Type() != "orb") {
    return base::Fail(
        "programmer mistake: detailed certificate logging is only supported for Kova and ORB "
        "bootstrap methods, not %s",
        config.bootstrap.Type());
  }
  logger.Info("detailed certificate logging is enabled", "include-raw-cert-data-in-audit-log",
              remote.include_raw_cert_data_in_audit_log);
  // Without a csr block the instance naming is passed on as an empty string.
  const std::string instance_naming = talvex->csr ? talvex->csr->instance_naming : std::string();
  return issuer::auditlog::SignedCertLogger(logger, remote.include_raw_cert_data_in_audit_log,
                                            instance_naming);
}

// Watches every file the configuration names and the configuration file itself; a
// change makes the process send itself SIGHUP, which the signal supervisor turns into
// a reload.
base::Status RegisterReloadOnChange(const log::Logger& logger, runtime::Interface& manager,
                                    const config::Config& config,
                                    const std::string& config_file_path) {
  std::vector<std::string> paths = config::FilePathsIn(config);
  paths.push_back(config_file_path);
  auto watcher = runtime::FsNotify::Register(logger, manager, paths);
  if (!watcher) return base::Fail(watcher.error());
  // The runner's lambda keeps its own shared reference to the change signal, because this
  // function's locals are gone by the time the runner starts.
  std::shared_ptr<runtime::ChangeSignal> changes = (*watcher)->Ch();
  return manager.Add(std::make_shared<runtime::FuncRunner>(
      [logger, changes](const base::Context& ctx) -> base::Status {
        // When Receive returns false the loop ends and the runner finishes with success; only a
        // failed kill makes it finish with an error.
        while (changes->Receive(ctx)) {
          logger.Info("sending SIGHUP to self");
          if (::kill(::getpid(), SIGHUP) != 0) {
            return base::Fail("failed to send SIGHUP to self: %s", std::strerror(errno));
          }
        }
        return base::Ok();
      }));
}

// Nests the build details in one map so that they appear under the single "version" key of the
// start message.
log::Value VersionValue(const process::Version& v) {
  return log::Value{log::ValueMap{
      {"gitVersion", log::Value{v.git_version}},
      {"gitCommit", log::Value{v.git_commit}},
      {"gitTreeState", log::Value{v.git_tree_state}},
      {"toolchainVersion", log::Value{v.toolchain_version}},
      {"compiler", log::Value{v.compiler}},
      {"platform", log::Value{v.platform}},
  }};
}

// pkcs11.signingSessions of the kova or orb bootstrap; 0 when not set.
int SigningSessions(const config::Bootstrap& bootstrap) {
  const config::BootstrapTalvex* talvex = nullptr;
  if (bootstrap.kova) talvex = &*bootstrap.kova;
  if (bootstrap.orb) talvex = &*bootstrap.orb;
  // Other bootstrap types leave talvex null, so they also give 0, as does a kova or orb block
  // without pkcs11.
  if (talvex == nullptr || !talvex->pkcs11) return 0;
  return static_cast<int>(talvex->pkcs11->signing_sessions);
}

}  // namespace

base::Result<std::unique_ptr<Agent>> Agent::New(const log::Logger& base_logger, Options options) {
  const log::Logger logger = base_logger.WithName("agent");
  // The reference stays valid through New because options was taken by value and holds a shared
  // pointer to the configuration. The pointer must not be null.
  const config::Config& config = *options.config;

  // The service manager hears READY=1 when this run's readiness checks first pass,
  // at start and again after each reload.
  std::unique_ptr<runtime::Interface> manager =
      runtime::New(logger, options.readyz_port, [] { process::NotifyReady(); });

  auto enforcer = policy::NewEnforcer(logger, config.policies);
  if (!enforcer) return base::Fail("failed to initialise policy enforcer: %s", enforcer.error());

  // Done before the signer and the bootstrap are built, so an unsupported bootstrap type is
  // reported without creating either.
  auto audit = AuditFunction(logger, config, options.remote_config);
  if (!audit) return base::Fail(audit.error());

  // One collector is shared: the signer and the bootstrap both receive this same object.
  auto collector = std::make_shared<signer::TalvexMetricsCollector>();

  // A configuration without a signer block gets a default-constructed one.
  auto signer = signer::New(logger, *manager, config.signer.value_or(config::Signer{}), collector);
  if (!signer) return base::Fail("failed to initialise signer: %s", signer.error());

  // Takes the signer, so it must follow the signer's creation.
  auto bootstrap =
      bootstrap::New(logger, config.bootstrap, *manager, *signer, collector, options.talvex_client);
  if (!bootstrap) return base::Fail("failed to initialise bootstrap: %s", bootstrap.error());

  if (options.metrics_port != 0) {
    logger.Info("metrics server enabled", "metrics-port", options.metrics_port);
    if (auto metrics = runtime::NewMetrics(logger, *manager, options.metrics_port); !metrics) {
      return base::Fail(metrics.error());
    }
  } else {
    logger.Info("metrics server disabled", "metrics-port", 0);
  }

  if (auto pub = signer::NewPublicServer(logger, *manager, *signer, options.public_port); !pub) {
    return base::Fail(pub.error());
  }

  // The renewer stores fetched bundles in the same signer object that the servers and the
  // controller hold, which is how they come to use a renewed certificate.
  if (auto renewer = Renewer::Register(logger, *manager, *bootstrap, *signer); !renewer) {
    return base::Fail(renewer.error());
  }

  if (auto watch = RegisterReloadOnChange(logger, *manager, config, options.config_file_path);
      !watch) {
    return base::Fail(watch.error());
  }

  // Any one of the three blocks brings the server up; for example, an acme block alone is enough.
  // The options receive all three, set or not.
  if (config.server || config.identity_document || config.acme) {
    api::Options api_options;
    // A raw pointer, while ownership stays with this function until the agent takes it. Moving the
    // unique_ptr at the end does not move the manager itself, so the pointer stays good for as
    // long as the agent lives.
    api_options.manager = manager.get();
    api_options.signer = *signer;
    api_options.policy_enforcer = *enforcer;
    api_options.config = config.server;
    api_options.iid_config = config.identity_document;
    api_options.acme_config = config.acme;
    // Names are added in the order of the configuration.
    for (const config::Policy& policy : config.policies) {
      api_options.policy_names.push_back(policy.name);
    }
    api_options.dev_mode = config.bootstrap.Mode() == "dev";
    api_options.signing_sessions = SigningSessions(config.bootstrap);
    api_options.log_cert = *audit;
    // Adapts auth::NewHTTPS to the result type the options ask for: an error is passed on, and the
    // authenticator is moved into a shared pointer to const.
    api_options.new_https = [](runtime::Interface& m, const config::Server& server)
        -> base::Result<std::shared_ptr<const auth::Authenticator>> {
      auto authenticator = auth::NewHTTPS(m, server);
      if (!authenticator) return base::Fail(authenticator.error());
      return std::shared_ptr<const auth::Authenticator>(std::move(*authenticator));
    };
    if (auto registered = api::Register(logger, api_options); !registered) {
      return base::Fail("failed to register server: %w", registered.error());
    }
  }

  if (config.controller) {
    if (auto registered =
            controller::Register(logger, *manager, *signer, *enforcer, *config.controller, *audit);
        !registered) {
      return base::Fail("failed to register controller: %w", registered.error());
    }
  }

  // The constructor is private, so std::make_unique cannot be used here.
  return std::unique_ptr<Agent>(new Agent(logger, std::move(manager)));
}

base::Status Agent::Start(const base::Context& ctx) {
  logger_.Info("starting morwick agent ...", "version", VersionValue(process::Info()));
  return manager_->Start(ctx);
}

}  // namespace morwick::agent
