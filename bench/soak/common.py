"""What the parts of the soak share: wall-clock times and how failures read."""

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
