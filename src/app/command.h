// The `morwick` command tree: `validate`, `run` and `version`.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "base/context.h"
#include "base/error.h"

namespace morwick::app {

// Options of the `version` command.
struct VersionOptions {
  bool short_ = false;  // --short
  std::string output;   // --output: "", "json" or "yaml"
};

// Thread safety: used from one thread.
class Command {
 public:
  // Builds the tree (NewCommand).
  Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Parses `args` (without the program name) and runs the chosen command. Help
  // requests print help on standard output and succeed; parse failures and command
  // failures are returned, never printed.
  base::Status Execute(const base::Context& ctx, std::vector<std::string> args);

 private:
  struct FlowCommand {
    CLI::App* app = nullptr;
    Options options;
    std::vector<FlagGroup> groups;
  };
  void InitFlowCommand(FlowCommand& command, const std::string& name, const std::string& short_help,
                       const std::string& long_help);
  base::Status RunVersion();

  CLI::App root_;
  FlowCommand validate_;
  FlowCommand run_;
  CLI::App* version_ = nullptr;
  VersionOptions version_options_;
};

// The program: runs the command line and maps the result to the exit code,
// logging "Exiting due to error" for a failure.
int Main(int argc, char** argv);

}  // namespace morwick::app
