/*
 * Builds the process metric families from /proc and getrlimit, keeping no state between
 * collections. Collect takes CPU time, memory and start time from ReadProcStat, then counts the
 * open descriptors and reads their limit. A source that fails costs only the families that depend
 * on it.
 */
#include "runtime/process_collector.h"

#include <dirent.h>
#include <sys/resource.h>

#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "runtime/proc_stat.h"

namespace morwick::runtime {
namespace {

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  prometheus::ClientMetric metric;
  // The value goes into the member that matches the type. Anything but Counter is stored as a
  // gauge, so another metric type would need its own branch.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(metric);
  return family;
}

// The system boot time in seconds since the epoch ("btime" of /proc/stat).
bool ReadBootTime(double* boot_time) {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") return static_cast<bool>(in >> *boot_time);
    // Skips the rest of the line, so that the next read yields the following line's first word and
    // not one of this line's values.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return false;
}

bool CountOpenFds(double* count) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  int n = 0;
  while (const dirent* entry = readdir(dir)) {
    // Leaves out "." and "..". With descriptors 0, 1 and 2 open plus the one held by opendir, n
    // reaches 4 and the result is 3.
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
  if (const std::optional<ProcStat> stat = ReadProcStat("self")) {
    families.push_back(Family("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.",
                              MetricType::Counter, stat->cpu_seconds));
    families.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::Gauge, stat->resident_bytes));
    families.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              MetricType::Gauge, stat->virtual_bytes));
    double boot_time = 0;
    if (ReadBootTime(&boot_time)) {
      // The start time counts from boot, so the two are added: a boot at 1700000000 and a start
      // 250 seconds later give 1700000250.
      families.push_back(Family("process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.",
                                MetricType::Gauge, boot_time + stat->start_seconds));
    }
  }
  double open_fds = 0;
  if (CountOpenFds(&open_fds)) {
    families.push_back(Family("process_open_fds", "Number of open file descriptors.",
                              MetricType::Gauge, open_fds));
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // rlim_cur is the soft limit, the one the kernel enforces; the process may raise it up to
    // rlim_max.
    families.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  return families;
}

}  // namespace morwick::runtime
