// The agent: everything that runs for one run of the service, wired into one
// runnable manager. A new agent is built for every run (a configuration reload
// builds a new one).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "bootstrap/client_interface.h"
#include "config/config.h"
#include "log/logger.h"
#include "runtime/manager.h"

namespace morwick::agent {

// Settings of the remote configuration document that the agent uses; both false in
// development mode.
struct RemoteConfig {
  bool enable_issuance_audit_log = false;
  bool include_raw_cert_data_in_audit_log = false;
};

struct Options {
  int readyz_port = 8080;
  int metrics_port = 9402;       // 0 disables the metrics server
  int public_port = 8008;        // 0 listens on a free port
  std::string config_file_path;  // watched for changes, like every file it names
  // The control-plane client of the run; absent in development mode.
  std::shared_ptr<bootstrap::ClientInterface> talvex_client;
  // The validated configuration.
  std::shared_ptr<const config::Config> config;
  RemoteConfig remote_config;
};

// Thread safety: New and Start run on the flow's task; Start runs once.
class Agent {
 public:
  // Builds every component in a fixed order; the first failure is returned and
  // nothing built so far has started. Errors: "failed to initialise policy enforcer: %s",
  // "programmer mistake: detailed certificate logging is only supported for Kova and
  // ORB bootstrap methods, not %s", "failed to initialise signer: %s",
  // "failed to initialise bootstrap: %s", and the servers', renewer's and watcher's
  // registration errors unchanged.
  static base::Result<std::unique_ptr<Agent>> New(const log::Logger& logger, Options options);

  // Runs every component until `ctx` ends or one of them returns; returns the
  // manager's combined error.
  base::Status Start(const base::Context& ctx);

 private:
  Agent(log::Logger logger, std::unique_ptr<runtime::Interface> manager)
      : logger_(std::move(logger)), manager_(std::move(manager)) {}

  const log::Logger logger_;
  const std::unique_ptr<runtime::Interface> manager_;
};

}  // namespace morwick::agent
