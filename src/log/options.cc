/*
 * Binds the logging flags to the shared Options object and judges the finished configuration.
 * Values that need parsing go through the same parser twice: CLI11 first runs it as a check, which
 * produces the error text, and then runs the callback that parses again and stores the result.
 * Format, verbosity and vmodule text are stored by CLI11 directly. Rules that span several
 * settings wait for ValidateOptions, which must run after parsing is complete and before the
 * options are used.
 */
#include "log/options.h"

#include <charconv>
#include <vector>

#include "base/format.h"
#include "log/vmodule.h"

namespace morwick::log {
namespace {

constexpr char kBufferHelp[] =
    "[Alpha] In %s format with split output streams, the info messages can be buffered for a "
    "while to increase performance. The default value of zero bytes disables buffering. The size "
    "can be specified as number of bytes (512), multiples of 1000 (1K), multiples of 1024 (2Ki), "
    "or powers of those (3M, 4G, 5Mi, 6Gi). Enable the LoggingAlphaOptions feature gate to use "
    "this.";
constexpr char kSplitHelp[] =
    "[Alpha] In %s format, write error messages to stderr and info messages to stdout. When "
    "false, every message is written to stderr. Enable the LoggingAlphaOptions feature gate to "
    "use this.";

// Splits on commas and skips empty items, so "LoggingAlphaOptions=true,,LoggingAlphaOptions=false"
// leaves a single entry, false, because a later item overwrites an earlier one. Only the exact
// words "true" and "false" count; "True" and "1" are errors. One bad item rejects the whole text.
base::Result<std::map<std::string, bool>> ParseFeatureGates(std::string_view text) {
  std::map<std::string, bool> gates;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // text again and the loop would never end.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return base::Fail("missing bool value for %s", item);
    }
    const std::string name(item.substr(0, eq));
    const std::string_view value = item.substr(eq + 1);
    if (name != kLoggingAlphaOptions) return base::Fail("unrecognized feature gate: %s", name);
    if (value == "true") {
      gates[name] = true;
    } else if (value == "false") {
      gates[name] = false;
    } else {
      return base::Fail("invalid value of %s=%s, err: invalid syntax", name, value);
    }
  }
  return gates;
}

// A CLI11 check from one of our parsers: empty text when `parse` accepts the value.
// Without a description, so that help shows only the flag's type name.
template <class Parse>
CLI::Validator Check(Parse parse) {
  return CLI::Validator(
      [parse](std::string& value) -> std::string {
        auto result = parse(value);
        return result.has_value() ? std::string() : result.error().message();
      },
      std::string());
}

// from_chars must consume the whole text: "3x" stops at the x and is refused, as are "", "+3" and
// a number too large for int. It does read a leading minus, hence the separate test for negative
// levels.
base::Result<int> ParseVerbosity(std::string_view text) {
  int level = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
  if (ec != std::errc() || end != text.data() + text.size() || level < 0) {
    return base::Fail("invalid log level %q: expect a non-negative integer", text);
  }
  return level;
}

// The buffer callback keeps a reference to `options`, which must therefore outlive parsing by
// `app`; `format` is used only while the flags are being built.
void AddStreamFlags(CLI::App& app, const std::string& format, StreamOptions& options) {
  const std::string split = "--log-" + format + "-split-stream";
  if (app.get_option_no_throw(split) == nullptr) {
    // The bound field already starts as true, so the flag matters mainly in the form
    // "--log-text-split-stream=false".
    app.add_flag(split, options.split_stream, base::Sprintf(kSplitHelp, format))
        ->default_str("true")
        ->group("");
  }
  const std::string buffer = "--log-" + format + "-info-buffer-size";
  if (app.get_option_no_throw(buffer) == nullptr) {
    app.add_option_function<std::string>(
           buffer,
           [&options](const std::string& value) {
             // Text that ParseQuantity refuses has already been stopped by the check below, so the
             // fallback of 0 is not reached in normal parsing.
             options.info_buffer_size = ParseQuantity(value).value_or(0);
           },
           base::Sprintf(kBufferHelp, format))
        ->type_name("quantity")
        ->default_str("0")
        ->check(Check(ParseQuantity))
        ->group("");
  }
}

}  // namespace

// The static object lives until process exit, which the references held by the flag callbacks rely
// on.
Options& FlagOptions() {
  static Options options;
  return options;
}

// Reads the leading digits, then looks up everything after them as the suffix: "2Ki" gives 2 and
// "Ki", so 2048. Only whole numbers work; "1.5K" leaves ".5K", which is no known suffix. Text that
// does not start with a digit fails earlier.
base::Result<uint64_t> ParseQuantity(std::string_view text) {
  uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end == text.data()) {
    return base::Fail(
        "quantities must match the regular expression "
        "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  }
  const std::string_view suffix(end, text.data() + text.size() - end);
  // The T and Ti products need `ull`, since they would overflow int before being widened to
  // uint64_t; the smaller products still fit in int.
  static const std::map<std::string_view, uint64_t> kMultipliers = {
      {"", 1},
      {"k", 1000},
      {"K", 1000},
      {"M", 1000 * 1000},
      {"G", 1000 * 1000 * 1000},
      {"T", 1000ull * 1000 * 1000 * 1000},
      {"Ki", 1024},
      {"Mi", 1024 * 1024},
      {"Gi", 1024 * 1024 * 1024},
      {"Ti", 1024ull * 1024 * 1024 * 1024},
  };
  const auto it = kMultipliers.find(suffix);
  if (it == kMultipliers.end()) return base::Fail("unable to parse quantity's suffix");
  // Dividing the limit avoids a multiplication that could wrap. With "K" the largest accepted
  // number is 18446744073709551; one more is refused.
  if (number > UINT64_MAX / it->second) return base::Fail("quantity %q is too large", text);
  return number * it->second;
}

// CLI11 throws when an option name is added twice, hence the lookup before each declaration. The
// lookup covers the long name alone, so `-v` must still be free on `app` when "--log-level" is not
// taken.
void AddFlags(CLI::App& app, const std::string& group) {
  Options& options = FlagOptions();
  if (app.get_option_no_throw("--log-level") == nullptr) {
    app.add_option("-v,--log-level", options.verbosity,
                   "number for the log level verbosity. 0=Info, 1=Debug, 2=Trace. Use 6-9 for "
                   "increasingly verbose HTTP request logging. (default: 0)")
        ->type_name("int")
        ->check(Check(ParseVerbosity))
        ->group(group);
  }
  if (app.get_option_no_throw("--vmodule") == nullptr) {
    // The raw text is stored and the parsed rules are dropped; VModule::Parse runs again when the
    // configuration is validated and when it is applied.
    app.add_option("--vmodule", options.vmodule,
                   "comma-separated list of pattern=N settings for file-filtered logging (only "
                   "works for text log format)")
        ->type_name("pattern=N,...")
        ->check(Check(VModule::Parse))
        ->group(group);
  }
  if (app.get_option_no_throw("--logging-format") == nullptr) {
    // There is no check here, so an unknown format passes parsing and is reported by
    // ValidateOptions.
    app.add_option("--logging-format", options.format,
                   "Sets the log format. Permitted formats: \"json\", \"text\".")
        ->type_name("string")
        ->default_str("text")
        ->group(group);
  }
  if (app.get_option_no_throw("--log-flush-frequency") == nullptr) {
    app.add_option_function<std::string>(
           "--log-flush-frequency",
           [&options](const std::string& value) {
             options.flush_frequency = base::ParseDuration(value).value_or(options.flush_frequency);
           },
           "Maximum number of seconds between log flushes")
        ->type_name("duration")
        ->default_str("5s")
        ->check(Check(base::ParseDuration))
        ->group("");
  }
  AddStreamFlags(app, "text", options.text);
  AddStreamFlags(app, "json", options.json);
  if (app.get_option_no_throw("--feature-gates") == nullptr) {
    app.add_option_function<std::string>(
           "--feature-gates",
           [&options](const std::string& value) {
             // Gates are merged one by one, so entries that this text does not name stay as they
             // were.
             for (const auto& [name, on] :
                  ParseFeatureGates(value).value_or(std::map<std::string, bool>())) {
               options.feature_gates[name] = on;
             }
           },
           "A set of key=value pairs that describe feature gates for alpha/experimental "
           "features. Options are:\nLoggingAlphaOptions=true|false (ALPHA - default=true)")
        ->type_name("mapStringBool")
        ->check(Check(ParseFeatureGates))
        ->group("");
  }
}

// Goes through every rule instead of stopping at the first failure, so that the user can correct
// all settings in one go.
base::Status ValidateOptions(const Options& options) {
  std::vector<std::string> problems;
  if (options.format != "text" && options.format != "json") {
    problems.push_back(
        base::Sprintf("format: Invalid value: %q: Unsupported log format", options.format));
  }
  if (options.verbosity < 0) {
    problems.push_back(
        base::Sprintf("verbosity: Invalid value: %d: must be >= 0", options.verbosity));
  }
  if (options.flush_frequency <= base::Duration::zero()) {
    problems.push_back(base::Sprintf("flushFrequency: Invalid value: %q: must be positive",
                                     base::FormatDuration(options.flush_frequency)));
  }
  // Tests the parsed rules, not the text: "," holds no rules and is therefore accepted with the
  // json format too.
  if (auto vmodule = VModule::Parse(options.vmodule); !vmodule) {
    problems.push_back(base::Sprintf("vmodule: Invalid value: %q: %s", options.vmodule,
                                     vmodule.error().message()));
  } else if (!vmodule->empty() && options.format != "text") {
    problems.push_back("vmodule: Forbidden: only supported for text log format");
  }
  const auto gate = options.feature_gates.find(kLoggingAlphaOptions);
  // A gate that is absent from the map counts as enabled, matching its default.
  if (gate != options.feature_gates.end() && !gate->second) {
    // Both formats are checked, not just the selected one. Because split_stream starts as true,
    // switching the gate off also requires setting both split-stream flags to false.
    for (const auto& [name, stream] : {std::pair{"text", options.text}, {"json", options.json}}) {
      if (stream.split_stream) {
        problems.push_back(base::Sprintf(
            "options.%s.splitStream: Forbidden: Feature gate LoggingAlphaOptions is disabled",
            name));
      }
      if (stream.info_buffer_size != 0) {
        problems.push_back(base::Sprintf(
            "options.%s.infoBufferSize: Forbidden: Feature gate LoggingAlphaOptions is disabled",
            name));
      }
    }
  }
  if (problems.empty()) return base::Ok();
  // The text goes through "%s" because it can contain user input, whose percent signs must not be
  // read as format directives.
  if (problems.size() == 1) return base::Fail("%s", problems[0]);
  std::string joined;
  for (const std::string& p : problems) joined += (joined.empty() ? "" : ", ") + p;
  return base::Fail("[%s]", joined);
}

}  // namespace morwick::log
