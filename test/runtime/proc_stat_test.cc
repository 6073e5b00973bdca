/*
 * Feeds made-up stat lines to the parser, which turns clock ticks and pages into seconds and
 * bytes, then reads real processes through the same kind of result.
 */
#include "runtime/proc_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace morwick::runtime {
namespace {

// Fields 3 to 24 of a stat line: utime 250, stime 50, starttime 1000, vsize 4096, rss 3.
constexpr const char* kFields =
    " S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 9 0 1000 4096 3 18446744073709551615";

TEST(ProcStatTest, ReadsTheFieldsAfterTheCommandName) {
  // The command name may itself hold spaces and parentheses. In "(a) b (c)" the fields start after
  // the last closing parenthesis; splitting at the first one would shift them all.
  for (const std::string name : {"(morwick)", "(a) b (c)", "(x y)"}) {
    const auto stat = ParseProcStat("42 " + name + kFields, 100, 4096);
    ASSERT_TRUE(stat.has_value()) << name;
    // With 100 ticks per second, (250 + 50) / 100 gives 3 CPU seconds and 1000 / 100 a start at 10
    // seconds. With 4096-byte pages, 3 pages make 12288 bytes.
    EXPECT_DOUBLE_EQ(stat->cpu_seconds, 3.0) << name;
    EXPECT_DOUBLE_EQ(stat->start_seconds, 10.0) << name;
    EXPECT_DOUBLE_EQ(stat->virtual_bytes, 4096.0) << name;
    EXPECT_DOUBLE_EQ(stat->resident_bytes, 3 * 4096.0) << name;
  }
}

TEST(ProcStatTest, RefusesOtherText) {
  for (const char* text : {"42 (morwick) S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0",  // cut short
                           "42 morwick S 1", ""}) {
    EXPECT_FALSE(ParseProcStat(text, 100, 4096).has_value()) << text;
  }
}

TEST(ProcStatTest, ReadsRunningProcesses) {
  const auto self = ReadProcStat("self");
  ASSERT_TRUE(self.has_value());
  EXPECT_GT(self->resident_bytes, 0);
  EXPECT_TRUE(ReadProcStat(std::to_string(getpid())).has_value());
  EXPECT_FALSE(ReadProcStat("-1").has_value());
}

}  // namespace
}  // namespace morwick::runtime
