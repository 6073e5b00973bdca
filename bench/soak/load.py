"""The open-loop load (one load generator per transport, followed through its timeline
as it runs) and the record of the chain each instance serves."""

import base64
import hashlib
import json
import re
import subprocess
import threading
import time

from common import now_ms


def saturation_rps(loadgen, target_args):
    """Requests a second that the loads' targets answer together when every one is
    driven flat out (closed loop, 8 in flight each) for a few seconds, the load
    generators' checks included."""
    processes = [subprocess.Popen([loadgen, *args, "-c", "8", "--warmup", "1s", "--duration",
                                   "4s", "--json"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
                 for args in target_args]
    total = 0.0
    for process in processes:
        out, _ = process.communicate()
        if out.strip():
            total += json.loads(out)["rps"]
    return total


class Load:
    """One load generator at a fixed rate for the whole run. Its timeline (answers per
    100 ms) is read as it is written, so that the schedule can see when service
    comes back."""

    def __init__(self, name, instance, loadgen, args, share, channels, work):
        self.name = name
        self.channels = channels  # requests the open loop keeps in flight at most
        self.instance = instance
        self.loadgen = loadgen
        self.args = args
        self.share = share  # of the total rate
        self.rate = 0.0
        self.timeline_path = f"{work}/timeline-{name}.jsonl"
        self.report_path = f"{work}/loadgen-{name}.json"
        self.process = None
        self.intervals = []  # the timeline's lines, parsed
        self.last_ok_ms = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._follower = None

    def start(self, total_rate, duration_s):
        self.rate = total_rate * self.share
        with open(self.report_path, "w") as out:
            self.process = subprocess.Popen(
                [self.loadgen, *self.args, "-c", str(self.channels), "--rate", f"{self.rate:.1f}",
                 "--warmup", "0s",
                 "--duration", f"{duration_s}s", "--timeline", self.timeline_path, "--json"],
                stdout=out, stderr=subprocess.DEVNULL)
        self._follower = threading.Thread(target=self._follow, daemon=True)
        self._follower.start()

    def _follow(self):
        while not self._wait_for_file():
            pass
        with open(self.timeline_path) as timeline:
            partial = ""
            while True:
                chunk = timeline.read()
                if chunk:
                    partial += chunk
                    *lines, partial = partial.split("\n")
                    with self._lock:
                        for line in lines:
                            interval = json.loads(line)
                            self.intervals.append(interval)
                            if interval["ok"]:
                                self.last_ok_ms = interval["t"] + 100
                elif self._stop.is_set():
                    return
                else:
                    time.sleep(0.05)

    def _wait_for_file(self):
        try:
            open(self.timeline_path).close()
            return True
        except OSError:
            time.sleep(0.05)
            return False

    def succeeded_since(self, t_ms):
        """Whether an interval that ended after `t_ms` holds a success."""
        with self._lock:
            return self.last_ok_ms > t_ms

    def wait(self):
        """Waits for the end of the run; the load generator's final report."""
        self.process.wait()
        time.sleep(0.3)  # the follower reads the last lines
        self._stop.set()
        self._follower.join()
        with open(self.report_path) as report:
            text = report.read().strip()
        return json.loads(text) if text else {}


def fingerprint(pem):
    """What the load generator calls a certificate: the first 8 bytes of the SHA-256
    digest of its DER, in hexadecimal."""
    body = re.sub(r"-----[^-]+-----|\s", "", pem)
    return hashlib.sha256(base64.b64decode(body)).hexdigest()[:16]


class ChainRecord:
    """Polls each instance's /chain endpoint and keeps, per intermediate, the stretches
    of time during which it was served, and the spans between two polls across which
    the chain changed (or the endpoint was down): an intermediate that served for less
    than a poll's interval, as in a burst of reloads, is signed with inside one."""

    def __init__(self, instances, interval_s=0.05):
        self.instances = instances
        self.interval_s = interval_s
        self.served = {i.name: {} for i in instances}  # name -> fingerprint -> [[from, to]]
        self.changes = {i.name: [] for i in instances}  # name -> [[last poll, next poll]]
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(i,), daemon=True)
                         for i in instances]

    def start(self):
        for thread in self._threads:
            thread.start()

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join()

    def _run(self, instance):
        last, last_answer_ms = None, None
        while not self._stop.wait(self.interval_s):
            asked = now_ms()
            chain = instance.chain()
            if not chain:
                last = None
                continue
            seen = fingerprint(chain[-1])  # root first: the intermediate is last
            stretches = self.served[instance.name].setdefault(seen, [])
            if last == seen and stretches:
                stretches[-1][1] = now_ms()
            else:
                stretches.append([asked, now_ms()])
                if last_answer_ms is not None:
                    self.changes[instance.name].append([last_answer_ms, asked])
            last, last_answer_ms = seen, now_ms()

    def changed_near(self, name, t_ms, tolerance_ms):
        """Whether instance `name`'s chain changed between two polls within
        `tolerance_ms` of `t_ms`."""
        return any(start - tolerance_ms <= t_ms <= end + tolerance_ms
                   for start, end in self.changes[name])

    def served_near(self, name, seen, t_ms, tolerance_ms):
        """Whether instance `name` served intermediate `seen` within `tolerance_ms` of
        `t_ms`."""
        return any(start - tolerance_ms <= t_ms <= end + tolerance_ms
                   for start, end in self.served[name].get(seen, []))
