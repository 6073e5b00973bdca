"""The fault schedule: faults injected one after the other into the running services,
each followed by a wait for service to come back and a count of the key objects on
the token. Every fault is recorded as a window (from injection to clearing) that the
report holds the load's failures and recoveries against.

The long form (a run of five minutes or more) goes in rounds. In each round the
faults that do not restart anything (HSM errors, the key set down, misbehaving
clients) run until the round's instance is about to renew its intermediate; the
control plane then refuses that renewal or answers it with 5xx (in turn), which the
instance must get over by retrying; once renewed, a statistics call stalls past the
client's time-out in the background; then the instance is reloaded (SIGHUP, a burst
of five SIGHUPs, its configuration file rewritten, a reload through control-plane
5xx) and killed with SIGKILL and started again on the same token. Rounds alternate
between the two instances. The short form (the 60-second run of the test command)
injects each fault that fits once, in an order that mixes them; its process faults
all go to instance "a". It has no renewal to refuse or to meet with 5xx, nor time for a
stall past the client's one-minute time-out: there the control plane's 5xx meet a
reload."""

import signal
import time

from common import now_ms

# A removed device: its sessions are gone, what reaches it fails with
# CKR_DEVICE_REMOVED and its token is not present; the library itself (C_Initialize,
# C_Finalize, the slot list) still answers.
REMOVED_DEVICE = "".join(
    f"fail {function} 0x32  # CKR_DEVICE_REMOVED\n"
    for function in ("C_Sign", "C_SignInit", "C_Login", "C_Logout", "C_GetSessionInfo",
                     "C_FindObjectsInit", "C_FindObjects", "C_GenerateKeyPair",
                     "C_GetAttributeValue", "C_DestroyObject", "C_CopyObject")) + "".join(
    f"fail {function} 0xE0  # CKR_TOKEN_NOT_PRESENT\n"
    for function in ("C_OpenSession", "C_GetTokenInfo"))
HSM_FAULTS = {
    "hsm_device_error": lambda c: c.pkcs11("fail C_Sign 0x30  # CKR_DEVICE_ERROR\n"),
    "hsm_session_handle_invalid":
        lambda c: c.pkcs11_close_sessions("fail C_Sign 0xB3  # CKR_SESSION_HANDLE_INVALID\n"),
    "hsm_device_removed": lambda c: c.pkcs11_close_sessions(REMOVED_DEVICE),
}
FILLERS = ["hsm_device_error", "slow_clients", "hsm_session_handle_invalid", "keyset_down",
           "hsm_device_removed", "disconnecting_clients", "malformed_requests"]
RELOADS = ["sighup", "sighup_burst", "config_rewrite", "control_plane_5xx_reload",
           "sigkill_restart"]
SHORT_FORM = ["hsm_device_error", "sighup", "slow_clients", "hsm_session_handle_invalid",
              "sighup_burst", "keyset_down", "hsm_device_removed", "config_rewrite",
              "disconnecting_clients", "control_plane_5xx_reload", "malformed_requests",
              "sigkill_restart"]
RENEWAL_FAULTS = ["control_plane_refuses_renewal", "control_plane_5xx_renewal"]

INTERMEDIATES = "/v1/distributedissuers/intermediatecertificates"
RENEWED = "signer certificate has been renewed"
FETCHED = "fetched intermediate certificate from bootstrap"  # at a start or a reload
RENEWAL_FAILED = "failed to renew certificate, retrying"

# Seconds within which service must be back after a fault clears, and within which a
# refused renewal must have been made good.
RECOVERY_GOAL_S = 5
RENEWAL_GOAL_S = 30


class Window:
    """One injected fault."""

    def __init__(self, kind, target, loads):
        self.kind = kind
        self.target = target  # an instance's name, or "all"
        self.loads = [l.name for l in loads]  # the load that the fault may interrupt
        self.start_ms = now_ms()
        self.clear_ms = None
        self.notes = {}

    def to_json(self):
        return {"kind": self.kind, "target": self.target, "loads": self.loads,
                "start_ms": self.start_ms, "clear_ms": self.clear_ms, **self.notes}


class Schedule:
    def __init__(self, instances, loads, controls, clients, token, long_form, end_ms, log):
        self.instances = {i.name: i for i in instances}
        self.loads = loads
        self.controls = controls
        self.clients = clients
        self.token = token
        self.long_form = long_form
        self.end_ms = end_ms
        self.log = log
        self.windows = []
        self.phases = []  # key objects on the token after each fault's phase
        self.samples = []  # {"t_ms", "instance", "pid", "rss_kib", "fds", "threads"}
        self.unexpected_restarts = 0
        self._filler = 0
        self._stall = None  # the stall window while it runs

    # Bookkeeping ---------------------------------------------------------------

    def loads_of(self, target, jwt_only=False):
        return [l for l in self.loads if (target == "all" or l.instance == target) and
                (not jwt_only or l.name != "rest_unix")]

    def begin(self, kind, target, jwt_only=False, affects_load=True):
        window = Window(kind, target, self.loads_of(target, jwt_only) if affects_load else [])
        self.windows.append(window)
        self.log(f"{kind} on {target}")
        return window

    def clear(self, window):
        window.clear_ms = now_ms()

    def time_left_s(self):
        return (self.end_ms - now_ms()) / 1000

    def watch_exits(self):
        """Restarts an instance that ended on its own (the report counts it)."""
        for instance in self.instances.values():
            if instance.exited_unexpectedly():
                self.log(f"instance {instance.name} exited: {instance.processes[-1]['reason']}")
                self.unexpected_restarts += 1
                instance.start()
                instance.wait_ready()

    def wait(self, seconds, until=None):
        """Sleeps up to `seconds`, watching for exits; returns early once `until()`."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            self.watch_exits()
            if until is not None and until():
                return True
            time.sleep(0.1)
        return until is not None and until()

    def settle(self, window, quiet_s):
        """Waits until every load the fault could interrupt has succeeded since it
        cleared (at most a little longer than the goal), then for `quiet_s`; then
        counts the token's key objects and samples the processes."""
        loads = [l for l in self.loads if l.name in window.loads]
        self.wait(RECOVERY_GOAL_S + 2,
                  lambda: all(l.succeeded_since(window.clear_ms) for l in loads))
        self.wait(quiet_s)
        self.end_phase(window.kind)

    def end_phase(self, after):
        """Key objects on the token: each running instance keeps its key pair, and the
        next one while it renews; a count above that is taken again for 10 seconds,
        so that a renewal in progress can finish."""
        expected = 2 * len(self.instances)
        started = time.time()
        objects = self.token.objects()
        while objects > expected and time.time() - started < 10:
            self.wait(1)
            objects = self.token.objects()
        self.phases.append({"after": after, "t_ms": now_ms(), "objects": objects,
                            "expected_at_most": expected})
        self.sample()

    def sample(self):
        for instance in self.instances.values():
            stats = instance.stats()
            if stats:
                self.samples.append({"t_ms": now_ms(), "instance": instance.name,
                                     "pid": instance.process.pid, **stats})

    # The faults ----------------------------------------------------------------

    def hold(self, short_s, long_s):
        return long_s if self.long_form else short_s

    def run_fault(self, kind, target="a"):
        if kind in HSM_FAULTS:
            window = self.begin(kind, "all")
            HSM_FAULTS[kind](self.controls)
            self.wait(self.hold(1, 3))
            self.controls.pkcs11("")
        elif kind == "keyset_down":
            window = self.begin(kind, "all", jwt_only=True)
            self.controls.oidc("PUT", "/faults/jwks", "503")
            self.wait(self.hold(2, 10))
            self.controls.oidc("DELETE", "/faults")
        elif kind == "slow_clients":
            window = self.begin(kind, "all")
            self.clients.slow(self.hold(3, 15), per_target=self.hold(4, 8))
        elif kind == "disconnecting_clients":
            window = self.begin(kind, "all")
            self.clients.disconnecting(self.hold(2, 8), rate=30)
        elif kind == "malformed_requests":
            window = self.begin(kind, "all")
            self.clients.malformed(self.hold(2, 8), rate=30)
        else:
            return self.run_process_fault(kind, self.instances[target])
        self.clear(window)
        self.settle(window, self.hold(0.5, 2))

    def run_process_fault(self, kind, instance):
        window = self.begin(kind, instance.name)
        if kind == "sighup":
            instance.signal(signal.SIGHUP)
        elif kind == "sighup_burst":
            for _ in range(5):
                instance.signal(signal.SIGHUP)
                time.sleep(0.2)
        elif kind == "config_rewrite":
            instance.rewrite_config()
        elif kind == "control_plane_5xx_reload":
            # The reload's first two requests under the intermediates' path (its last
            # statistics, or its request for an intermediate) meet 503 answers, which
            # the client's retries absorb; the fault clears when both were answered and
            # the reloaded instance holds its intermediate.
            fetched = instance.log_count(FETCHED)
            self.controls.kova("POST", "/faults",
                               f"path={INTERMEDIATES},method=POST,status=503,count=2")
            instance.signal(signal.SIGHUP)
            self.wait(20, lambda: self.controls.kova_state()["pendingFaults"] == 0 and
                      instance.log_count(FETCHED) > fetched)
        elif kind == "sigkill_restart":
            instance.kill()
            time.sleep(1)
            instance.start()
        self.clear(window)
        self.settle(window, self.hold(0.5, 2))

    def run_renewal_fault(self, kind, instance):
        """Refuses (or answers with 5xx) the renewal of `instance`'s intermediate; its
        renewer must try again and succeed within RENEWAL_GOAL_S of the clearing."""
        due = instance.renew_time_ms()
        if due is None:
            return self.log(f"{kind}: no renewal time from {instance.name}")
        self.fillers_until(due - 3000)
        self.wait((due - 2000 - now_ms()) / 1000)
        failed = instance.log_count(RENEWAL_FAILED)
        renewed = instance.log_count(RENEWED)
        window = self.begin(kind, instance.name, affects_load=False)
        if kind == "control_plane_refuses_renewal":
            self.controls.kova("PUT", "/issuance", "fail")
        else:
            self.controls.kova("POST", "/faults",
                               f"path={INTERMEDIATES},method=POST,status=503,count=1000")
        hit = self.wait(30, lambda: instance.log_count(RENEWAL_FAILED) > failed or
                        instance.log_count(RENEWED) > renewed)
        window.notes["renewal_failed"] = instance.log_count(RENEWAL_FAILED) > failed
        self.wait(3)
        if kind == "control_plane_refuses_renewal":
            self.controls.kova("PUT", "/issuance", "issue")
        else:
            self.controls.kova("DELETE", "/faults")
        self.clear(window)
        if hit and self.wait(RENEWAL_GOAL_S + 20, lambda: instance.log_count(RENEWED) > renewed):
            window.notes["renewed_after_s"] = (now_ms() - window.clear_ms) / 1000
        self.end_phase(kind)

    def start_stall(self):
        """A statistics call of either instance (one a minute) stalls 75 seconds; the
        client gives up after its 60-second time-out. Runs while other faults go on."""
        self._stall = self.begin("control_plane_stall", "all", affects_load=False)
        self._stall.notes["failed_sends_before"] = sum(
            i.log_count("failed to send metrics") for i in self.instances.values())
        self.controls.kova("POST", "/faults",
                           f"path={INTERMEDIATES}/,method=POST,delay=75s,count=1")

    def stall_over(self):
        if self._stall is None:
            return True
        state = self.controls.kova_state()
        if state["pendingFaults"] or state["stalledRequests"]:
            return False
        self.clear(self._stall)
        failed_sends = sum(i.log_count("failed to send metrics") for i in self.instances.values())
        self._stall.notes["gave_up"] = failed_sends > self._stall.notes.pop("failed_sends_before")
        self._stall = None
        return True

    # The plan ------------------------------------------------------------------

    def estimate_s(self, kind):
        return {"slow_clients": self.hold(3, 15), "keyset_down": self.hold(2, 10),
                "disconnecting_clients": self.hold(2, 8),
                "malformed_requests": self.hold(2, 8)}.get(kind, self.hold(1, 3)) + 3

    def fits(self, kind):
        """Whether `kind` and the recovery after it fit before the end of the run."""
        return self.time_left_s() > self.estimate_s(kind) + RECOVERY_GOAL_S

    def next_filler(self):
        kind = FILLERS[self._filler % len(FILLERS)]
        self._filler += 1
        return kind

    def fillers_until(self, t_ms):
        """Faults that restart nothing, one after the other, while there is time
        before `t_ms` and before the end of the run."""
        while True:
            kind = FILLERS[self._filler % len(FILLERS)]
            if now_ms() + self.estimate_s(kind) * 1000 > t_ms or not self.fits(kind):
                return
            self.next_filler()
            self.run_fault(kind)

    def run(self, kinds=None):
        """Runs the schedule, or, when `kinds` are given, those faults in that order
        (again and again while there is time; process faults go to instance "a")."""
        if kinds:
            while all(self.fits(kind) for kind in kinds):
                for kind in kinds:
                    self.run_fault(kind, "a")
            return
        if not self.long_form:
            for kind in SHORT_FORM:
                if self.fits(kind):
                    self.run_fault(kind, "a")
            return
        names = sorted(self.instances)
        for round_number in range(1000):
            # a refuses, b 5xx, a 5xx, b refuses, ...
            instance = self.instances[names[round_number % len(names)]]
            kind = RENEWAL_FAULTS[(round_number + round_number // 2) % len(RENEWAL_FAULTS)]
            due = instance.renew_time_ms()
            if due is None or due + (RENEWAL_GOAL_S + 60) * 1000 > self.end_ms:
                break
            self.run_renewal_fault(kind, instance)
            self.start_stall()
            while not self.stall_over() and self.time_left_s() > 0:
                if self.fits(FILLERS[self._filler % len(FILLERS)]):
                    self.run_fault(self.next_filler())
                else:
                    self.wait(1)
            for reload in RELOADS:
                if not self.fits(reload):
                    return
                self.run_process_fault(reload, instance)
        # What time is left goes to the faults that restart nothing.
        self.fillers_until(self.end_ms)
