#include "runtime/proc_stat.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace morwick::runtime {

std::optional<ProcStat> ParseProcStat(std::string_view text, double ticks_per_second,
                                      double page_size) {
  // The command name is in parentheses and may itself contain spaces or parentheses:
  // the fields are counted from the last ')', numbered as in proc(5) from 3.
  const size_t end = text.rfind(')');
  if (end == std::string_view::npos) return std::nullopt;
  std::istringstream rest{std::string(text.substr(end + 1))};
  std::vector<double> fields;
  for (std::string field; rest >> field;) fields.push_back(std::strtod(field.c_str(), nullptr));
  if (fields.size() < 22) return std::nullopt;
  const auto field = [&](int n) { return fields[static_cast<size_t>(n - 3)]; };
  return ProcStat{
      .cpu_seconds = (field(14) + field(15)) / ticks_per_second,
      .start_seconds = field(22) / ticks_per_second,
      .virtual_bytes = field(23),
      .resident_bytes = field(24) * page_size,
  };
}

std::optional<ProcStat> ReadProcStat(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return ParseProcStat(line, static_cast<double>(sysconf(_SC_CLK_TCK)),
                       static_cast<double>(sysconf(_SC_PAGESIZE)));
}

}  // namespace morwick::runtime
