/*
 * Runs a table of templates through placeholder expansion, with a lookup over a fixed map so that
 * the process environment plays no part.
 */
#include "base/env_template.h"

#include <gtest/gtest.h>

#include <map>

namespace morwick::base {
namespace {

TEST(ExpandEnvPlaceholdersTest, Table) {
  const std::map<std::string, std::string> env = {
      {"POD_NAME", "p-1"}, {"HOSTNAME", "node7"}, {"EMPTY", ""}};
  // No value and an empty value are different answers: {UNSET} stays in the text as written, while
  // {EMPTY} is replaced by nothing and gives "xy".
  EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ca-{POD_NAME}", "ca-p-1"},
      {"ca-{UNSET}", "ca-{UNSET}"},
      {"{HOSTNAME}-ca issuer", "node7-ca issuer"},
      {"{HOSTNAME}/{HOSTNAME}", "node7/node7"},
      {"x{EMPTY}y", "xy"},
      {"{POD\nNAME}", "{POD\nNAME}"},
      {"{{POD_NAME}", "{{POD_NAME}"},
      {"no placeholder {", "no placeholder {"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandEnvPlaceholders(c.in, lookup), c.out) << c.in;
}

}  // namespace
}  // namespace morwick::base
