#include "app/flow.h"

#include <errno.h>
#include <unistd.h>

#include "agent/agent.h"
#include "base/file.h"
#include "base/format.h"
#include "config/marshal.h"
#include "config/parse.h"
#include "config/validate.h"

namespace morwick::app {
namespace {

base::Status WriteStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", "/dev/stdout", errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status RunAgent(const base::Context& ctx, const Options& options) {
  agent::Options agent_options;
  agent_options.readyz_port = options.readyz_port;
  agent_options.metrics_port = options.metrics_port;
  agent_options.public_port = options.public_port;
  agent_options.config_file_path = options.config_file_path;
  agent_options.config = std::make_shared<const config::Config>(*options.config);
  agent_options.remote_config = options.remote_config;
  auto agent = agent::Agent::New(*options.log, std::move(agent_options));
  if (!agent) return base::Fail(agent.error());
  if (auto started = (*agent)->Start(ctx); !started) {
    return base::Fail("agent start: %s", started.error());
  }
  return base::Ok();
}

}  // namespace

base::Status ValidateConfigAndMaybeRunAgent(const base::Context& ctx, Options& options,
                                            bool run_agent) {
  if (auto completed = Complete(options); !completed) return completed;

  auto parsed = config::ParseConfig(options.config_file_path);
  if (!parsed) return base::Fail("while parsing local config: %s", parsed.error());
  options.config = std::move(*parsed);

  config::Config& config = *options.config;

  if (config.bootstrap.Mode() == "talvex") {
    const base::Status bootstrap =
        config::ToAggregate(config::ValidateBootstrap("bootstrap", config.bootstrap));
    if (!bootstrap) {
      return base::Fail("failed to validate the local config's 'bootstrap' field: %s",
                        bootstrap.error());
    }
    return base::Fail(
        "talvex newclient: the control-plane client for bootstrap %q is not available in this "
        "build",
        config.bootstrap.Type());
  }

  config::Default(config);
  if (const base::Status valid = config::Validate(config); !valid) {
    return base::Fail("failed to validate config file %q: %s", options.config_file_path,
                      valid.error());
  }

  if (run_agent) return RunAgent(ctx, options);

  const base::Status written = WriteStdout(config::MarshalYAML(config));
  options.log->Info("config is valid");
  return written;
}

}  // namespace morwick::app
