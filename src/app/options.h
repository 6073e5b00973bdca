// The options of the `validate` and `run` commands and their completion.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"

namespace morwick::app {

using RemoteConfig = agent::RemoteConfig;

// One command instance's options; `validate` and `run` each get their own.
// Thread safety: used by the flow's task only.
struct Options {
  std::optional<log::Logger> log;  // set by Complete on the first run
  bool disable_mlock = false;

  // For the agent.
  int readyz_port = 8080;
  int metrics_port = 9402;
  int public_port = 8008;
  std::string config_file_path = "config.yaml";
  std::string kube_config;
  std::string talvex_connection_service_account_namespace;
  std::optional<config::Config> config;
  RemoteConfig remote_config;
};

// A named set of flags, listed together in help. A flag may be in several groups.
struct FlagGroup {
  std::string name;
  std::vector<const CLI::Option*> flags;
};

// Declares the "App" and "Validate" flag groups on `command`, bound to `options`,
// and returns them in that order. Flags that both groups declare are attached once.
std::vector<FlagGroup> Init(CLI::App& command, Options& options);

// Initialises logging, locks memory unless disabled (terminating the process with
// code 1 when that fails) and checks that a configuration path is set.
base::Status Complete(Options& options);

}  // namespace morwick::app
