/*
 * Reads a process's memory and processor time from the text files under /proc. ResidentKiB scans
 * the status file line by line, while CpuTime loads the stat file whole and leaves the parsing to
 * ParseStatCpuTime, which touches no file and can be tested on literal text. A file that cannot be
 * opened reads as empty, which both paths turn into nullopt.
 */
#include "loadgen/server_process.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace morwick::loadgen {
namespace {

std::string ProcFile(int pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

}  // namespace

std::optional<long> ResidentKiB(int pid) {
  std::ifstream status(ProcFile(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    // stol skips the blanks after the colon and stops at the unit behind the number.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

std::optional<std::chrono::microseconds> ParseStatCpuTime(std::string_view stat,
                                                          long ticks_per_second) {
  // "pid (comm) state ppid ...": the command name may hold spaces and parentheses, so
  // the fields are counted from the last ')'. utime and stime are fields 14 and 15.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  long long ticks = 0;
  // The text after the last ')' begins with the state, which is field 3, so counting starts there.
  for (int field = 3; field <= 15; ++field) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find(' '), rest.size());
    if (field >= 14) {
      long long value = 0;
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, value);
      // The number must fill the whole field, so "12x" is rejected as well as "x".
      if (ec != std::errc() || ptr != rest.data() + end || value < 0) return std::nullopt;
      ticks += value;
    }
    rest.remove_prefix(end);
  }
  // Multiplying first keeps fractions of a second: 250 + 50 ticks at 100 per second give 3,000,000
  // us.
  return std::chrono::microseconds(ticks * 1'000'000 / ticks_per_second);
}

std::optional<std::chrono::microseconds> CpuTime(int pid) {
  std::ifstream in(ProcFile(pid, "stat"));
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseStatCpuTime(stat, sysconf(_SC_CLK_TCK));
}

}  // namespace morwick::loadgen
