/*
 * Checks the stat parser against literal lines, then both /proc readers against the running test
 * process and a pid that cannot exist.
 */
#include "loadgen/server_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace morwick::loadgen {
namespace {

using std::chrono::microseconds;

TEST(ServerProcessTest, ReadsUserAndSystemTimeAfterTheCommandName) {
  struct Case {
    const char* stat;
    long ticks_per_second;
    std::optional<microseconds> want;
  };
  // In the first two cases utime and stime are 250 + 50 and 7 + 3 ticks. The third line ends after
  // field 14, the next two spoil field 14 itself, and the last two have no ')' to count from.
  const Case cases[] = {
      {"42 (morwick) S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 9 0", 100,
       microseconds(3'000'000)},
      // A command name with spaces and a ')' of its own.
      {"42 (a) b (c) S 1 42 42 0 -1 4194560 100 0 0 0 7 3 0 0", 1000, microseconds(10'000)},
      {"42 (morwick) S 1 42 42 0 -1 4194560 100 0 0 0 250", 100, std::nullopt},  // cut short
      {"42 (morwick) S 1 42 42 0 -1 4194560 100 0 0 0 x 50 0", 100, std::nullopt},
      {"42 (morwick) S 1 42 42 0 -1 4194560 100 0 0 0 -5 50 0", 100, std::nullopt},
      {"42 morwick S 1", 100, std::nullopt},
      {"", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStatCpuTime(c.stat, c.ticks_per_second), c.want) << c.stat;
  }
}

TEST(ServerProcessTest, ReadsThisProcess) {
  EXPECT_TRUE(CpuTime(getpid()).has_value());
  // value_or(0) makes an unknown size fail the comparison too.
  EXPECT_GT(ResidentKiB(getpid()).value_or(0), 0);
  EXPECT_FALSE(CpuTime(-1).has_value());
  EXPECT_FALSE(ResidentKiB(-1).has_value());
}

}  // namespace
}  // namespace morwick::loadgen
