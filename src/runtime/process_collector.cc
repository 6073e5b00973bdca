#include "runtime/process_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace morwick::runtime {
namespace {

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(metric);
  return family;
}

// The fields of /proc/self/stat after the command name, numbered as in proc(5) from 3.
bool ReadStat(std::vector<std::string>* fields) {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name is in parentheses and may itself contain spaces or parentheses.
  const size_t end = line.rfind(')');
  if (end == std::string::npos) return false;
  std::istringstream rest(line.substr(end + 1));
  std::string field;
  while (rest >> field) fields->push_back(field);
  return fields->size() >= 22;
}

// The system boot time in seconds since the epoch ("btime" of /proc/stat).
bool ReadBootTime(double* boot_time) {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") return static_cast<bool>(in >> *boot_time);
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return false;
}

double ToDouble(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

bool CountOpenFds(double* count) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  int n = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  *count = n - 1;  // the descriptor of the listing itself
  return true;
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page_size = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::vector<std::string> stat;
  if (ReadStat(&stat)) {
    // Field n of proc(5) is stat[n - 3].
    const double utime = ToDouble(stat[14 - 3]);
    const double stime = ToDouble(stat[15 - 3]);
    const double start_ticks = ToDouble(stat[22 - 3]);
    const double vsize = ToDouble(stat[23 - 3]);
    const double rss_pages = ToDouble(stat[24 - 3]);
    families.push_back(Family("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.",
                              MetricType::Counter, (utime + stime) / ticks));
    families.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::Gauge, rss_pages * page_size));
    families.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              MetricType::Gauge, vsize));
    double boot_time = 0;
    if (ReadBootTime(&boot_time)) {
      families.push_back(Family("process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.",
                                MetricType::Gauge, boot_time + start_ticks / ticks));
    }
  }
  double open_fds = 0;
  if (CountOpenFds(&open_fds)) {
    families.push_back(Family("process_open_fds", "Number of open file descriptors.",
                              MetricType::Gauge, open_fds));
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    families.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  return families;
}

}  // namespace morwick::runtime
