#include "log/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/global.h"
#include "log/setup.h"

namespace morwick::log {
namespace {

using ::testing::HasSubstr;

TEST(OptionsTest, FlagsParseIntoOptions) {
  FlagOptions() = Options();
  CLI::App app;
  AddFlags(app, "App");
  std::vector<std::string> args = {"-v",
                                   "3",
                                   "--vmodule=a=1",
                                   "--log-flush-frequency=1m30s",
                                   "--log-text-split-stream=false",
                                   "--log-json-info-buffer-size=2Ki",
                                   "--feature-gates=LoggingAlphaOptions=true",
                                   "--logging-format",
                                   "json"};
  std::reverse(args.begin(), args.end());  // CLI11 takes a vector last argument first
  app.parse(args);
  const Options& o = FlagOptions();
  EXPECT_EQ(o.verbosity, 3);
  EXPECT_EQ(o.vmodule, "a=1");
  EXPECT_EQ(o.format, "json");
  EXPECT_EQ(o.flush_frequency, std::chrono::seconds(90));
  EXPECT_FALSE(o.text.split_stream);
  EXPECT_TRUE(o.json.split_stream);
  EXPECT_EQ(o.json.info_buffer_size, 2048u);
  EXPECT_EQ(o.feature_gates.at("LoggingAlphaOptions"), true);
  // Only three flags are listed in help.
  int visible = 0;
  for (const CLI::Option* opt : app.get_options()) {
    if (!opt->get_group().empty() && opt->get_name() != "--help") ++visible;
  }
  EXPECT_EQ(visible, 3);
  FlagOptions() = Options();
}

TEST(OptionsTest, FlagsRejectMalformedValues) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--vmodule=x"},
                                        {"--log-flush-frequency=5"},
                                        {"--log-text-info-buffer-size=1X"},
                                        {"--feature-gates=Unknown=true"},
                                        {"-v", "-1"}}) {
    CLI::App app;
    AddFlags(app, "App");
    std::reverse(args.begin(), args.end());
    EXPECT_THROW(app.parse(args), CLI::ParseError) << args.back();
  }
  FlagOptions() = Options();
}

TEST(OptionsTest, Validation) {
  struct Case {
    Options options;
    std::string want;  // empty: valid
  };
  Options json_vmodule;
  json_vmodule.format = "json";
  json_vmodule.vmodule = "a=1";
  Options xml;
  xml.format = "xml";
  Options gate_off;
  gate_off.feature_gates["LoggingAlphaOptions"] = false;
  gate_off.text.split_stream = false;
  gate_off.json.split_stream = false;
  Options gate_off_split = gate_off;
  gate_off_split.text.split_stream = true;
  const Case cases[] = {
      {Options(), ""},
      {json_vmodule, "vmodule: Forbidden: only supported for text log format"},
      {xml, "format: Invalid value: \"xml\": Unsupported log format"},
      {gate_off, ""},
      {gate_off_split,
       "options.text.splitStream: Forbidden: Feature gate LoggingAlphaOptions is disabled"},
  };
  for (const Case& c : cases) {
    const base::Status got = ValidateOptions(c.options);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.want;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(OptionsTest, Quantities) {
  EXPECT_EQ(ParseQuantity("512").value(), 512u);
  EXPECT_EQ(ParseQuantity("1K").value(), 1000u);
  EXPECT_EQ(ParseQuantity("2Ki").value(), 2048u);
  EXPECT_EQ(ParseQuantity("5Mi").value(), 5u << 20);
  EXPECT_EQ(ParseQuantity("3G").value(), 3000000000u);
  EXPECT_FALSE(ParseQuantity("").has_value());
  EXPECT_FALSE(ParseQuantity("1X").has_value());
  EXPECT_FALSE(ParseQuantity("99999999999Ti").has_value());
}

// Initialize applies the configuration once; re-applying it is accepted, changing
// it is refused.
TEST(OptionsTest, InitializeAcceptsOnlyTheSameConfigurationAgain) {
  FlagOptions() = Options();
  FlagOptions().text.split_stream = false;
  ASSERT_TRUE(Initialize().has_value());
  EXPECT_EQ(ActiveFormat(), "text");
  ASSERT_TRUE(Initialize().has_value());
  FlagOptions().verbosity = 2;
  const base::Status changed = Initialize();
  ASSERT_FALSE(changed.has_value());
  EXPECT_THAT(changed.error().message(),
              HasSubstr("new logging settings could not be applied, restart for the changes to "
                        "take effect: the logging configuration should not be changed after "
                        "setting it once"));
  EXPECT_NE(ControllerFrameworkLogger().sink(), nullptr);
  FlagOptions() = Options();
}

}  // namespace
}  // namespace morwick::log
