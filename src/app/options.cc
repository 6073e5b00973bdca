/*
 * Declares the command-line flags, binds them to the fields of an Options, and later completes
 * those options. Init drives a GroupBuilder through two groups in turn, so a flag shared by both
 * is attached to the command once but listed in each. The flags hold references into the Options
 * passed in, so that object must outlive parsing. Complete reads parsed values and so belongs
 * after parsing: it starts logging, picks the logger, settles memory locking and then checks the
 * configuration path.
 */
#include "app/options.h"

#include <cstdlib>

#include "base/format.h"
#include "log/global.h"
#include "log/options.h"
#include "log/setup.h"
#include "process/mlock.h"

namespace morwick::app {
namespace {

// Attaches flags to a command once while recording group membership.
class GroupBuilder {
 public:
  explicit GroupBuilder(CLI::App& command) : command_(command) {}

  // Starts a group; later Add calls put flags in it.
  void Begin(std::string name) { groups_.push_back(FlagGroup{std::move(name), {}}); }

  // Adds the flag named `long_name` (with `--`), declaring it through `declare` unless
  // the command already has it.
  template <class Declare>
  void Add(const std::string& long_name, Declare declare) {
    // CLI11 throws when a name is added twice, so the lookup has to come first. When the flag
    // exists, `declare` is not run and only the group membership is recorded.
    const CLI::Option* option = command_.get_option_no_throw(long_name);
    if (option == nullptr) option = declare(command_);
    // back() needs an open group, so Begin must be called before the first Add or AddNewSince.
    groups_.back().flags.push_back(option);
  }

  // Adds every flag the command gained since `before` options existed.
  void AddNewSince(size_t before) {
    // CLI11 keeps options in the order they were added, so the indexes from `before` up are the
    // new ones: with 4 options before and 7 now, indexes 4, 5 and 6 join the group.
    const auto options = command_.get_options();
    for (size_t i = before; i < options.size(); ++i) groups_.back().flags.push_back(options[i]);
  }

  // Moves the groups out, so the builder is spent afterwards.
  std::vector<FlagGroup> Finish() { return std::move(groups_); }

 private:
  CLI::App& command_;
  std::vector<FlagGroup> groups_;
};

// Init calls this once per group. The second call, for "Validate", finds the three flags already
// on the command, so they keep "App" as their CLI11 group.
void AddCommonFlags(GroupBuilder& groups, Options& options, const std::string& group) {
  groups.Add("--config", [&](CLI::App& c) {
    return c.add_option("-c,--config", options.config_file_path, "Filepath to config file.")
        ->type_name("string")
        ->default_str("config.yaml")
        ->group(group);
  });
  groups.Add("--kubeconfig", [&](CLI::App& c) {
    return c
        .add_option("--kubeconfig", options.kube_config,
                    "Path to the kubeconfig file to use for CLI requests.")
        ->type_name("string")
        ->group(group);
  });
  groups.Add("--talvex-connection-service-account-namespace", [&](CLI::App& c) {
    return c
        .add_option("--talvex-connection-service-account-namespace",
                    options.talvex_connection_service_account_namespace,
                    "The namespace in which the 'talvex-connection' service account lives. This "
                    "is the service account that is used to create JWT tokens for SAs or read "
                    "credential secrets. (defaults to the namespace in which the controller is "
                    "running)")
        ->type_name("string")
        ->group(group);
  });
}

// `port` is a reference because CLI11 writes the parsed value into it. Its value at declaration
// becomes the default shown in help, so metrics_port gives "9402".
CLI::Option* AddPort(CLI::App& c, const std::string& name, int& port, const std::string& help) {
  return c.add_option(name, port, help)
      ->type_name("int")
      ->default_str(std::to_string(port))
      ->group("App");
}

}  // namespace

std::vector<FlagGroup> Init(CLI::App& command, Options& options) {
  GroupBuilder groups(command);

  groups.Begin("App");
  AddCommonFlags(groups, options, "App");
  // The count must be taken before log::AddFlags, since it marks where the logging flags start.
  const size_t before_logging = command.get_options().size();
  log::AddFlags(command, "App");
  groups.AddNewSince(before_logging);
  groups.Add("--readiness-probe-port", [&](CLI::App& c) {
    return AddPort(c, "--readiness-probe-port", options.readyz_port,
                   "Port to expose the readiness probe.");
  });
  groups.Add("--disable-mlock", [&](CLI::App& c) {
    return c
        .add_flag("--disable-mlock", options.disable_mlock,
                  "Disable mlockall from being called by this process at start time. This flag "
                  "is useful for when the process does not have the 'CAP_IPC_LOCK' capability. "
                  "Advised that this flag is set to `false` in production environments.")
        ->group("App");
  });
  groups.Add("--metrics-port", [&](CLI::App& c) {
    return AddPort(c, "--metrics-port", options.metrics_port,
                   "TCP port to expose Prometheus metrics on 0.0.0.0 on HTTP path '/metrics'. The "
                   "value 0 will disable exposing metrics.");
  });
  groups.Add("--public-server-port", [&](CLI::App& c) {
    return AddPort(c, "--public-server-port", options.public_port,
                   "Port to expose the public server. It serves the /chain endpoint which allows "
                   "you to retrieve the CA chain.");
  });

  groups.Begin("Validate");
  AddCommonFlags(groups, options, "Validate");
  groups.Add("--insecure-print-unredacted", [&](CLI::App& c) {
    // Deprecated and without effect; hidden like every deprecated flag.
    return c
        .add_flag_callback(
            "--insecure-print-unredacted",
            [] {
              // Runs when the flag is parsed; it prints the notice and changes no option.
              std::fputs(
                  "Flag --insecure-print-unredacted has been deprecated, This flag is "
                  "deprecated, it is now a no-op\n",
                  stderr);
            },
            "When printing config after validation, don't redact secrets and instead print in "
            "plaintext")
        ->group("");
  });
  return groups.Finish();
}

base::Status Complete(Options& options) {
  if (auto initialized = log::Initialize(); !initialized) {
    return base::Fail("logs.Initialize: %w", initialized.error());
  }
  // A logger that is already set is kept; otherwise one is derived from the process logger, which
  // is why log::Initialize comes first.
  if (!options.log) options.log = log::ProcessLogger().WithName("morwick");
  if (options.disable_mlock) {
    options.log->Info("skipping mlockall() as it is disabled", "--disable-mlock", true);
  } else if (auto locked = process::HandleMlockAll(); !locked) {
    options.log->Error(locked.error(), "failed to mlock; exiting for security");
    // std::_Exit runs no destructors or atexit handlers, so the logs are flushed explicitly first,
    // under a context that expires after one second.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
    log::Flush(ctx);
    std::_Exit(1);
  } else {
    options.log->Info("process successfully set mlockall()");
  }
  // The default is "config.yaml", so an empty path means it was overwritten. Because this check
  // comes last, a failed memory lock ends the process before the path is looked at.
  if (options.config_file_path.empty()) return base::Fail("config file must be defined");
  return base::Ok();
}

}  // namespace morwick::app
