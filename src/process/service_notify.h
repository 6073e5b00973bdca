// State notifications to the service manager (systemd's Type=notify protocol) through
// libsystemd's sd_notify. Without NOTIFY_SOCKET in the environment, as outside a
// notify-type unit, every call does nothing.
#pragma once

#include <string_view>

namespace morwick::process {

// Each call sends one datagram; failures to send are ignored, since the service works
// the same whether or not a manager listens. Thread safety: safe for concurrent use.

// "READY=1": the readiness checks of the running agent passed for the first time.
void NotifyReady();
// "RELOADING=1" with the monotonic time: a reload has begun; NotifyReady ends it.
void NotifyReloading();
// "STOPPING=1": a graceful stop has begun.
void NotifyStopping();
// "STATUS=<text>": a line for people (systemctl status), for example the intermediate
// in use and its expiry. REQUIRES: `text` holds no newline.
void NotifyStatus(std::string_view text);

}  // namespace morwick::process
