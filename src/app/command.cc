/*
 * Parses the command line with CLI11 and runs the chosen command. The constructor builds the tree
 * and replaces the library's help text with its own formatters. Execute then parses the arguments
 * and sends validate and run into the same flow, each with a different last argument. Failures
 * travel back as a Status, and Main logs them and turns them into the exit code.
 */
#include "app/command.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "api/grpc_credentials.h"
#include "app/flow.h"
#include "app/help.h"
#include "base/format.h"
#include "log/global.h"
#include "log/options.h"
#include "log/setup.h"
#include "process/large_allocations.h"
#include "process/signals.h"
#include "process/version.h"

namespace morwick::app {
namespace {

constexpr char kValidateLong[] =
    "Validate the morwick config for:\n"
    "- missing required fields\n"
    "- mistyped field names\n"
    "- incorrect types\n"
    "- invalid values\n"
    "\n"
    "In Cloud mode (bootstrap.Kova), the remote config is downloaded from Talvex\n"
    "Control Plane and merged with the local config before validation.\n"
    "\n"
    "In Datacenter mode (bootstrap.ORB), the remote config is downloaded from ORB and\n"
    "merged with the local config before validation.\n"
    "\n"
    "In Cloud mode and Datacenter mode, the local config MUST NOT contain any fields\n"
    "which are reserved for the remote config.\n"
    "These include: policies, signer, and server authorization settings.\n"
    "\n"
    "In Dev mode, the local config file MUST contain the entire configuration,\n"
    "including policies, signer, and all server settings.\n"
    "\n"
    "If valid, the configuration is printed to stdout, in YAML format and the exit\n"
    "code will be 0.\n"
    "In Cloud mode and Datacenter mode, the merged local and remote\n"
    "configuration will be printed to stdout.\n"
    "\n"
    "If invalid, the validation errors are printed to stderr and the command exit\n"
    "code will be 1.\n";
constexpr char kRunHelp[] = "Run morwick to sign certificates";
constexpr char kVersionHelp[] = "Print the version of morwick build";

std::string CommandList(const CLI::App& root) {
  // The empty filter selects all subcommands; calling get_subcommands without an argument would
  // give only those found by the parse.
  std::vector<const CLI::App*> commands = root.get_subcommands({});
  std::sort(commands.begin(), commands.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  std::string out;
  for (const CLI::App* command : commands) {
    // Names are padded to 11 columns and a space follows, so "run" gets 9 spaces before its text
    // and "validate" gets 4.
    out += base::Sprintf("  %-11s %s\n", command->get_name(), command->get_description());
  }
  return out;
}

base::Status Print(std::string_view text) {
  // Flushing here makes a write error that stdio would have held back, such as a full disk, count
  // as a failure of the command.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::Fail("failed to write to standard output");
  }
  return base::Ok();
}

}  // namespace

Command::Command()
    : root_(
          base::Sprintf("Morwick for signing certificates securely (%s)", process::Info().String()),
          "morwick") {
  root_.set_help_flag("-h,--help", "help for morwick");
  // At most one command per call. None is allowed too, and Execute then prints the root help.
  root_.require_subcommand(0, 1);
  root_.formatter_fn([](const CLI::App* app, const std::string&, CLI::AppFormatMode) {
    return app->get_description() + "\n\nUsage:\n  morwick [command]\n\nAvailable Commands:\n" +
           CommandList(*app) + "\nFlags:\n" + FlagUsages({app->get_help_ptr()}) +
           "\nUse \"morwick [command] --help\" for more information about a command.\n";
  });

  InitFlowCommand(validate_, "validate", "Validate the morwick config", kValidateLong);
  InitFlowCommand(run_, "run", kRunHelp, kRunHelp);

  version_ = root_.add_subcommand("version", kVersionHelp);
  version_->set_help_flag("-h,--help", "help for version");
  version_->add_flag("--short", version_options_.short_, "If true, print just the version number.")
      ->group("Flags");
  version_->add_option("-o,--output", version_options_.output, "One of 'yaml' or 'json'.")
      ->expected(0, 1)
      ->type_name("string")
      ->group("Flags");
  version_->formatter_fn([](const CLI::App* app, const std::string&, CLI::AppFormatMode) {
    std::vector<const CLI::Option*> flags = app->get_options();
    return app->get_description() + "\n\nUsage:\n  morwick version [flags]\n\nFlags:\n" +
           FlagUsages(flags);
  });
}

void Command::InitFlowCommand(FlowCommand& command, const std::string& name,
                              const std::string& short_help, const std::string& long_help) {
  command.app = root_.add_subcommand(name, short_help);
  command.app->set_help_flag("-h,--help", "help for " + name);
  command.groups = Init(*command.app, command.options);
  // The formatter runs later, when help is printed, so it copies the strings but refers to
  // command, which has to live as long as root_.
  command.app->formatter_fn(
      [&command, long_help, name](const CLI::App*, const std::string&, CLI::AppFormatMode) {
        return long_help + "\nUsage:\n  morwick " + name + " [flags]\n" +
               FlagGroupUsages(command.groups);
      });
}

base::Status Command::Execute(const base::Context& ctx, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());  // CLI11 takes the last argument first
  // CallForHelp derives from ParseError, so it has to be caught first or a help request would be
  // reported as a failure.
  try {
    root_.parse(args);
  } catch (const CLI::CallForHelp&) {
    // CLI11 passes help() on to the subcommand that was parsed, so "run --help" gives the text for
    // run.
    return Print(root_.help());
  } catch (const CLI::ParseError& e) {
    return base::Fail("%s", e.what());
  }

  if (validate_.app->parsed()) {
    // Standard output carries only the printed configuration.
    log::FlagOptions().text.split_stream = false;
    log::FlagOptions().json.split_stream = false;
    return process::Execute(ctx, [this](const base::Context& flow_ctx) {
      // The last argument makes the flow stop after printing the configuration; run passes true to
      // start the agent instead.
      return ValidateConfigAndMaybeRunAgent(flow_ctx, validate_.options, false);
    });
  }
  if (run_.app->parsed()) {
    return process::Execute(ctx, [this](const base::Context& flow_ctx) {
      return ValidateConfigAndMaybeRunAgent(flow_ctx, run_.options, true);
    });
  }
  if (version_->parsed()) return RunVersion();
  // No command was given: showing the help counts as success, so the exit code is 0.
  return Print(root_.help());
}

// The output format is checked first and outranks --short: with "--output json --short" the whole
// JSON is printed.
base::Status Command::RunVersion() {
  const std::string& output = version_options_.output;
  if (output != "" && output != "yaml" && output != "json") {
    return base::Fail("--output must be '', 'yaml' or 'json'");
  }
  const process::Version version = process::Info();
  if (output == "json") return Print(version.ToJSON() + "\n");
  if (output == "yaml") return Print(version.ToYAML());
  if (version_options_.short_) return Print(version.String() + "\n");
  return Print(version.Dump() + "\n");
}

int Main(int argc, char** argv) {
  api::grpcapi::ChooseTLS12CipherSuite();
  process::ReturnLargeAllocations();
  log::UsePlatformLogger();
  const base::Context ctx = log::NewContext(base::Context::Background(), log::ProcessLogger());
  base::Status result;
  {
    // The inner scope destroys the command and its options before the failure is logged and the
    // logs are flushed; result is declared outside to survive it.
    Command command;
    // Skips the program name but copes with an empty argv: argc 3 gives two arguments, while argc
    // 0 gives the range from argv to argv, which is empty.
    result = command.Execute(ctx, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  }
  if (!result) {
    log::ProcessLogger().Error(result.error(), "Exiting due to error", "exit-code", 1);
  }
  auto [flush_ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  log::Flush(flush_ctx);
  return result ? 0 : 1;
}

}  // namespace morwick::app
