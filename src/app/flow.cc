/*
 * Takes the options to a finished configuration, then prints it or runs the agent on it. The order
 * matters: the local file is parsed, in Talvex mode the control plane's document is merged into
 * it, defaults are filled in, and the result is validated. These steps share one object,
 * options.config, and the first failure ends the flow.
 */
#include "app/flow.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <optional>

#include "agent/agent.h"
#include "app/client_task.h"
#include "base/file.h"
#include "base/format.h"
#include "bootstrap/new_client.h"
#include "config/marshal.h"
#include "config/merge.h"
#include "config/parse.h"
#include "config/validate.h"

namespace morwick::app {
namespace {

base::Status WriteStdout(std::string_view text) {
  // write may take only part of the text: if 4096 of 10000 bytes go out, the loop continues with
  // the other 5904. EINTR only means that a signal came in, so the same bytes are tried again.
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

base::Status RunAgent(const base::Context& ctx, const Options& options,
                      std::shared_ptr<bootstrap::ClientInterface> client) {
  agent::Options agent_options;
  agent_options.talvex_client = std::move(client);
  agent_options.readyz_port = options.readyz_port;
  agent_options.metrics_port = options.metrics_port;
  agent_options.public_port = options.public_port;
  agent_options.config_file_path = options.config_file_path;
  // The agent gets its own immutable copy, so later changes to options.config do not reach it.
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

  // In Talvex mode the control plane supplies most of the configuration.
  std::shared_ptr<bootstrap::ClientInterface> client;
  std::optional<ClientTask> client_task;  // stopped and waited for on every way out
  // Reset so that nothing from an earlier use of the options remains.
  options.remote_config = RemoteConfig{};
  if (config.bootstrap.Mode() == "talvex") {
    // The bootstrap section is checked alone and early because the client is built from it; the
    // full check has to wait for the merge.
    const base::Status bootstrap =
        config::ToAggregate(config::ValidateBootstrap("bootstrap", config.bootstrap));
    if (!bootstrap) {
      return base::Fail("failed to validate the local config's 'bootstrap' field: %s",
                        bootstrap.error());
    }
    auto created = bootstrap::NewClient(*options.log, config.bootstrap, options.kube_config,
                                        options.talvex_connection_service_account_namespace);
    if (!created) return base::Fail("talvex newclient: %s", created.error());
    client = *created;
    // Launched before the first fetch, so the client's background work does not wait for
    // GetConfiguration to return.
    client_task.emplace(ctx, *options.log, client);

    auto document = client->GetConfiguration(ctx);
    if (!document)
      return base::Fail("while fetching the remote configuration: %w", document.error());
    // The HSM PIN is used by the bootstrap's own fetches, never by the flow.
    if (document->sub_ca_provider.pkcs11) {
      // Wiped before the document goes into the merge. clear() alone would only reset the length
      // and leave the bytes in memory.
      std::string& pin = document->sub_ca_provider.pkcs11->pin;
      OPENSSL_cleanse(pin.data(), pin.size());
      pin.clear();
    }
    const config::remote::AdvancedSettings& advanced = document->advanced_settings;
    options.remote_config.enable_issuance_audit_log = advanced.enable_issuance_audit_log;
    options.remote_config.include_raw_cert_data_in_audit_log =
        advanced.include_raw_cert_data_in_audit_log;
    if (advanced.require_fips_compliant_build) {
      return base::Fail(
          "this Morwick instance is not FIPS compliant. Since FIPS compliance is required by "
          "the security configuration in the control plane, this instance will not operate");
    }
    if (auto merged = config::ValidateAndMerge(config, *document); !merged) {
      return base::Fail("failed to process config file %q: %s", options.config_file_path,
                        merged.error());
    }
  }

  // Defaults follow the merge so that they apply to the combined configuration, and precede
  // Validate so that the values checked are the ones used.
  config::Default(config);
  if (const base::Status valid = config::Validate(config); !valid) {
    return base::Fail("failed to validate config file %q: %s", options.config_file_path,
                      valid.error());
  }

  // client_task outlives this call, so the client's background work is stopped only after the
  // agent has returned.
  if (run_agent) return RunAgent(ctx, options, std::move(client));

  // A failed write is returned even though the configuration is valid, so the caller learns that
  // the output was lost.
  const base::Status written = WriteStdout(config::MarshalYAML(config));
  options.log->Info("config is valid");
  return written;
}

}  // namespace morwick::app
