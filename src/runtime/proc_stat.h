// A process's figures from /proc/PID/stat (proc(5)): processor time, start time and
// memory, for the process metrics and for tools that watch a server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morwick::runtime {

struct ProcStat {
  double cpu_seconds = 0;     // user plus system time of every thread so far
  double start_seconds = 0;   // start time, in seconds after the system booted
  double virtual_bytes = 0;   // virtual memory size
  double resident_bytes = 0;  // resident set size
};

// The figures in `text`, the content of a /proc/PID/stat file, with the system's clock
// ticks per second and page size; nullopt when `text` is not of that form.
std::optional<ProcStat> ParseProcStat(std::string_view text, double ticks_per_second,
                                      double page_size);

// The figures of process `pid` (a number, or "self"); nullopt when they cannot be read.
std::optional<ProcStat> ReadProcStat(const std::string& pid);

}  // namespace morwick::runtime
