#include "process/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdint>
#include <string>

namespace morwick::process {
namespace {

void Send(const std::string& state) { ::sd_notify(0, state.c_str()); }

uint64_t MonotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

}  // namespace

void NotifyReady() { Send("READY=1"); }

// systemd 253 and later ask for the monotonic time of the reload's start with it.
void NotifyReloading() {
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicMicroseconds()));
}

void NotifyStopping() { Send("STOPPING=1"); }

void NotifyStatus(std::string_view text) { Send("STATUS=" + std::string(text)); }

}  // namespace morwick::process
