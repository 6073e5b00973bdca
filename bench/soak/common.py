"""What the parts of the soak share: wall-clock times and how failures read."""

import fcntl
import os
import random
import socket
import time


def now_ms():
    """Wall-clock milliseconds since the epoch, the time base of every record of a run
    (the load generator's timelines included)."""
    return int(time.time() * 1000)


# Failures that tell the client clearly that its request was not served and why: an
# error answer carrying a message, a gRPC status, or nothing listening. Every other
# failure kind (time-outs, connections closed before an answer, answers without a
# message, certificates that do not verify, requests never sent) is not clear.
def is_clear_refusal(kind):
    if kind == "connect_refused":
        return True
    if kind.startswith("http_"):
        return not kind.endswith("_without_message")
    if kind.startswith("grpc_"):
        return kind != "grpc_DEADLINE_EXCEEDED"
    return False


# Failures that a process killed with requests in flight leaves its clients with.
CUT_BY_KILL = {"read", "write", "tls", "connect", "grpc_UNAVAILABLE", "grpc_UNKNOWN",
               "grpc_INTERNAL"}


_held_ports = []  # lock files of the ports handed out, open until the process exits


def free_port():
    """A TCP port free on 0.0.0.0 now, below the kernel's ephemeral range (so no outgoing
    connection of the load takes it before a restarted instance binds it again), and
    reserved against other runs and test processes by a lock held until this process
    exits. Distinct on every call."""
    directory = "/tmp/morwick-test-ports"
    os.makedirs(directory, mode=0o1777, exist_ok=True)
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        high = int(f.read().split()[0])
    low = high - 10000 if high > 11024 else 1024
    start = random.randrange(low, high)
    for i in range(high - low):
        port = low + (start - low + i) % (high - low)
        lock = open(f"{directory}/{port}", "a")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        with socket.socket() as probe:  # no SO_REUSEADDR: TIME_WAIT counts as taken
            try:
                probe.bind(("0.0.0.0", port))
            except OSError:
                lock.close()
                continue
        _held_ports.append(lock)
        return port
    raise RuntimeError(f"no free TCP port below {high}")
