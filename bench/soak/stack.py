"""The services of a soak run: two Morwick instances on one PKCS#11 token behind one
control plane, and the controls that inject faults into the emulators and the
fault-injecting PKCS#11 module."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.request

from common import now_ms

SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"


class UnixHTTPConnection(http.client.HTTPConnection):
    """HTTP over a Unix socket."""

    def __init__(self, path, timeout=10):
        super().__init__("localhost", timeout=timeout)
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.socket_path)


def unix_request(path, method, target, body=None):
    """(status, text) of one request to the HTTP server on the Unix socket `path`."""
    connection = UnixHTTPConnection(path)
    try:
        connection.request(method, target, body=body)
        response = connection.getresponse()
        return response.status, response.read().decode(errors="replace")
    finally:
        connection.close()


def fetch(url, timeout=2):
    """The body of a GET of `url`, or None when it fails or is not 200."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as response:
            return response.read().decode() if response.status == 200 else None
    except (OSError, ValueError):
        return None


class Controls:
    """Faults on and off: the control sockets of the Kova emulator and the OIDC
    provider, and the control file of the fault-injecting PKCS#11 module, which is
    replaced whole so that the modules of both instances see each new version."""

    def __init__(self, work):
        self.kova_socket = os.path.join(work, "kova-control.sock")
        self.oidc_socket = os.path.join(work, "oidc-control.sock")
        self.pkcs11_file = os.path.join(work, "pkcs11-control")
        self.close_tag = 0
        self.pkcs11("")

    def kova(self, method, target, body=None):
        status, text = unix_request(self.kova_socket, method, target, body)
        if status != 200:
            raise RuntimeError(f"kova control {method} {target}: {status} {text}")
        return text

    def kova_state(self):
        return json.loads(self.kova("GET", "/state"))

    def oidc(self, method, target, body=None):
        status, text = unix_request(self.oidc_socket, method, target, body)
        if status != 200:
            raise RuntimeError(f"oidc control {method} {target}: {status} {text}")

    def pkcs11(self, text):
        partial = self.pkcs11_file + ".new"
        with open(partial, "w") as out:
            out.write(text)
        os.replace(partial, self.pkcs11_file)

    def pkcs11_close_sessions(self, then=""):
        """Every session of both instances closed, as by a device that restarts, and
        the standing faults of `then`."""
        self.close_tag += 1
        self.pkcs11(f"close-sessions {self.close_tag}\n{then}")


class Token:
    """The SoftHSM2 token that both instances keep their key pairs on, read by an
    independent client (pkcs11-tool)."""

    def __init__(self, pin, env):
        self.pin = pin
        self.env = env

    def objects(self):
        out = subprocess.run(
            ["pkcs11-tool", "--module", SOFTHSM, "--token-label", "morwick", "--login",
             "--pin", self.pin, "--list-objects"],
            env=self.env, capture_output=True, text=True, timeout=60, check=False).stdout
        return out.count("Object;")


def proc_stats(pid):
    """Resident memory (KiB), open descriptors and threads of a process, or None."""
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
        return {"rss_kib": int(fields["VmRSS"].split()[0]),
                "threads": int(fields["Threads"]),
                "fds": len(os.listdir(f"/proc/{pid}/fd"))}
    except (OSError, KeyError, ValueError):
        return None


class Instance:
    """One Morwick process, started again after each injected SIGKILL. Every process
    it ran is recorded with how it ended."""

    def __init__(self, name, work, morwick, env, bootstrap_yaml, server_yaml, transports, ports):
        self.name = name
        self.work = work
        self.morwick = morwick
        self.env = env
        self.bootstrap_yaml = bootstrap_yaml
        self.server_yaml = server_yaml
        self.transports = transports
        self.readyz_port, self.metrics_port, self.public_port = ports
        self.config = os.path.join(work, f"{name}.yaml")
        self.log = os.path.join(work, f"morwick-{name}.log")
        self.process = None
        self.processes = []  # {"pid", "started_ms", "ended_ms", "reason", "expected"}
        self.rewrites = 0
        self.write_config()

    def write_config(self):
        partial = self.config + ".new"
        with open(partial, "w") as out:
            out.write(f"bootstrap:\n{self.bootstrap_yaml}"
                      f"    csr:\n      instanceNaming: soak-{self.name}-{{HOSTNAME}}\n"
                      f"{self.server_yaml}")
            if self.rewrites:
                out.write(f"# rewritten {self.rewrites} times by the soak\n")
        os.replace(partial, self.config)

    def rewrite_config(self):
        self.rewrites += 1
        self.write_config()

    def start(self):
        log = open(self.log, "a")
        self.process = subprocess.Popen(
            [self.morwick, "run", "--disable-mlock", f"--readiness-probe-port={self.readyz_port}",
             f"--metrics-port={self.metrics_port}", f"--public-server-port={self.public_port}",
             "-c", self.config],
            env=self.env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.processes.append({"pid": self.process.pid, "started_ms": now_ms()})

    def ready(self):
        return fetch(f"http://127.0.0.1:{self.readyz_port}/readyz") is not None

    def wait_ready(self, limit_s=60):
        until = time.time() + limit_s
        while time.time() < until:
            if self.ready():
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def signal(self, number):
        self.process.send_signal(number)

    def _ended(self, expected, why=""):
        record = self.processes[-1]
        code = self.process.returncode
        record["ended_ms"] = now_ms()
        record["reason"] = (f"signal {signal.Signals(-code).name}" if code < 0 else f"exit {code}")
        if why:
            record["reason"] += f" ({why})"
        record["expected"] = expected
        if not expected:
            record["last_errors"] = self.last_errors()

    def kill(self):
        """SIGKILL, as injected."""
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self._ended(True, "injected")

    def stop(self, limit_s=90):
        """SIGTERM, as at the end of the run; a clean stop exits with 0."""
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(limit_s)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self._ended(False, "did not stop within 90 s of SIGTERM")
            return
        self._ended(self.process.returncode == 0, "after SIGTERM")

    def exited_unexpectedly(self):
        """Whether the current process has ended on its own (recorded if so)."""
        if self.process.poll() is None or "ended_ms" in self.processes[-1]:
            return False
        self._ended(False)
        return True

    def last_errors(self, lines=5):
        try:
            with open(self.log, errors="replace") as log:
                errors = [line.rstrip() for line in log if line.startswith(("E", "F"))]
            return errors[-lines:]
        except OSError:
            return []

    def log_count(self, text):
        try:
            with open(self.log, errors="replace") as log:
                return sum(line.count(text) for line in log)
        except OSError:
            return 0

    def metric(self, name):
        text = fetch(f"http://127.0.0.1:{self.metrics_port}/metrics") or ""
        match = re.search(rf"^{re.escape(name)}(?:{{[^}}]*}})? (\S+)$", text, re.MULTILINE)
        return float(match.group(1)) if match else None

    def renew_time_ms(self):
        """When the current intermediate is due for renewal, or None."""
        seconds = self.metric("morwick_agent_signing_certificate_renew_time")
        return int(seconds * 1000) if seconds else None

    def chain(self):
        text = fetch(f"http://127.0.0.1:{self.public_port}/chain", timeout=0.5)
        try:
            return json.loads(text)["certificates"] if text else None
        except (ValueError, KeyError):
            return None

    def stats(self):
        return proc_stats(self.process.pid) if self.process.poll() is None else None
