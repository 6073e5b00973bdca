// The logging configuration and its command-line flags.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace morwick::log {

struct StreamOptions {
  // Info records to standard output and error records to standard error; when
  // false every record goes to standard error.
  bool split_stream = true;
  // With split streams: bytes of info output held back before writing (0: none).
  uint64_t info_buffer_size = 0;
  bool operator==(const StreamOptions&) const = default;
};

struct Options {
  std::string format = "text";  // "text" or "json"
  int verbosity = 0;
  std::string vmodule;  // pattern=N,... (text format only)
  base::Duration flush_frequency = std::chrono::seconds(5);
  StreamOptions text;
  StreamOptions json;
  // Feature gates given on the command line; unnamed gates keep their defaults.
  std::map<std::string, bool> feature_gates;
  bool operator==(const Options&) const = default;
};

// The feature gate that enables the split-stream and info-buffer options; on by default.
inline constexpr char kLoggingAlphaOptions[] = "LoggingAlphaOptions";

// The process-wide logging configuration the flags write to and Initialize applies.
// REQUIRES: changed only while no Initialize runs (during flag parsing and before
// the flow starts).
Options& FlagOptions();

// Declares the logging flags on `app`, bound to FlagOptions(): "--log-level"/"-v",
// "--vmodule" and "--logging-format" are listed in help; "--log-flush-frequency",
// the split-stream and info-buffer options and "--feature-gates" are accepted but
// hidden (their group is empty). Visible flags get `group`. A flag whose name `app`
// already has is skipped.
void AddFlags(CLI::App& app, const std::string& group);

// Checks a configuration; the text lists every problem found.
base::Status ValidateOptions(const Options& options);

// A size such as "512", "1K" (1000), "2Ki" (1024), "3M", "4G", "5Mi", "6Gi".
base::Result<uint64_t> ParseQuantity(std::string_view text);

}  // namespace morwick::log
