// What the server process spends while it is measured, read from /proc: its resident
// memory and the processor time (user and system, every thread) it uses per request.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace morwick::loadgen {

// VmRSS of process `pid` in KiB; nullopt when unknown.
std::optional<long> ResidentKiB(int pid);

// Processor time (user plus system) process `pid` has used so far; nullopt when unknown.
std::optional<std::chrono::microseconds> CpuTime(int pid);

// The processor time in the text of /proc/PID/stat (`stat`), with `ticks_per_second`
// clock ticks per second; nullopt when the text is not of that form.
std::optional<std::chrono::microseconds> ParseStatCpuTime(std::string_view stat,
                                                          long ticks_per_second);

}  // namespace morwick::loadgen
