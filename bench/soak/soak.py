"""The soak run that bench/soak.sh starts once the token, the Kova emulator and the OIDC
provider are up: two Morwick instances on that token (instance "a" with REST on a Unix
socket and gRPC over TLS, instance "b" with REST over TLS; REST listens on one or the
other, never both), open-loop load on all three, the fault schedule, the checks and
the report. Exits 0 when every goal is met, 1 otherwise, 2 when the run could not
be set up."""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

import clients as clients_module
import report as report_module
from common import free_port, now_ms
from load import ChainRecord, Load, saturation_rps
from schedule import RENEWED, Schedule
from stack import Controls, Instance, Token

def log(text):
    print(f"{time.strftime('%H:%M:%S')} {text}", file=sys.stderr, flush=True)


def parse_args():
    p = argparse.ArgumentParser()
    for name in ("work", "morwick", "loadgen", "module", "kova-url", "client-id", "sa-key",
                 "root-ca", "oidc-root", "oidc-issuer", "oidc-key", "oidc-kid", "oidc-token",
                 "pin", "corpora"):
        p.add_argument(f"--{name}", required=True)
    p.add_argument("--duration-s", type=float, required=True)
    p.add_argument("--lifetime-s", type=int, required=True)
    p.add_argument("--long-form", action="store_true")
    p.add_argument("--rate", type=float, default=0)
    p.add_argument("--json", default="")
    p.add_argument("--faults", default="", help="these faults in this order, comma-separated")
    return p.parse_args()


def main():
    args = parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = []  # what to stop when the run ends early
    try:
        return run(args, started)
    finally:
        for item in started:
            process = item.process
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()


class Endpoints:
    """Where the instances listen."""

    def __init__(self, work):
        self.rest_socket = os.path.join(work, "a-rest.sock")  # instance a
        self.grpc_port = free_port()  # instance a, TLS
        self.rest_port = free_port()  # instance b, TLS


def make_instances(args, endpoints, env):
    bootstrap = (f"  kova:\n    url: {args.kova_url}\n    auth:\n"
                 f"      privateKeyFile: {args.sa_key}\n      clientID: {args.client_id}\n"
                 f"    pkcs11:\n      clientLibraryPath: {args.module}\n")
    tls = "    tls:\n      ipAddress: 127.0.0.1\n"
    a = Instance("a", args.work, args.morwick, env, bootstrap,
                 f"server:\n  rest:\n    uds:\n      socketPath: {endpoints.rest_socket}\n"
                 f"  grpc:\n    port: {endpoints.grpc_port}\n{tls}",
                 ["rest_unix", "grpc_tls"], (free_port(), free_port(), free_port()))
    b = Instance("b", args.work, args.morwick, env, bootstrap,
                 f"server:\n  rest:\n    port: {endpoints.rest_port}\n{tls}",
                 ["rest_tls"], (free_port(), free_port(), free_port()))
    return [a, b]


def make_loads(args, endpoints):
    """Half of the load on REST over the Unix socket, a quarter on each TLS API."""
    jwt = ["--cacert", args.root_ca, "--jwt-key", args.oidc_key, "--jwt-kid", args.oidc_kid,
           "--jwt-issuer", args.oidc_issuer, "--jwt-subject", "loadgen", "--jwt-audience",
           "morwick"]
    checks = ["--verify-roots", args.root_ca, "--timeout", "10s"]
    return [
        Load("rest_unix", "a", args.loadgen,
             ["--target", f"unix:{endpoints.rest_socket}", *checks], 0.5, 64, args.work),
        Load("grpc_tls", "a", args.loadgen,
             ["--api", "grpc", "--target", f"127.0.0.1:{endpoints.grpc_port}", "--connections",
              "4", *jwt, *checks], 0.25, 64, args.work),
        Load("rest_tls", "b", args.loadgen,
             ["--target", f"https://127.0.0.1:{endpoints.rest_port}", *jwt, *checks], 0.25, 32,
             args.work),
    ]


def make_bad_clients(args, endpoints):
    targets = [
        clients_module.Target("rest_unix", "unix", endpoints.rest_socket, args.root_ca),
        clients_module.Target("rest_tls", "tls", ("127.0.0.1", endpoints.rest_port),
                              args.root_ca),
        clients_module.Target("grpc_tls", "grpc", ("127.0.0.1", endpoints.grpc_port),
                              args.root_ca),
    ]
    csr_pem = subprocess.run(
        ["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-subj", "/CN=soak-client", "-keyout", "/dev/null"],
        capture_output=True, text=True, check=True).stdout
    return clients_module.BadClients(targets, clients_module.Corpora(args.corpora),
                                     args.oidc_token, csr_pem,
                                     os.path.join(args.work, "bad-clients.log"))


def load_average():
    return "%.2f %.2f %.2f" % os.getloadavg()


def run(args, started):
    work = args.work
    with open(os.path.join(work, "trusted.pem"), "w") as trusted:
        for path in (args.root_ca, args.oidc_root):
            with open(path) as pem:
                trusted.write(pem.read())
    controls = Controls(work)
    env = dict(os.environ, SSL_CERT_FILE=os.path.join(work, "trusted.pem"), HOSTNAME="soak",
               MORWICK_FAKE_PKCS11_CONTROL=controls.pkcs11_file)
    endpoints = Endpoints(work)
    instances = make_instances(args, endpoints, env)
    started += instances
    machine = {"processors": os.cpu_count(), "load_before": load_average()}
    for instance in instances:
        instance.start()
        if not instance.wait_ready():
            log(f"instance {instance.name} did not become ready; its log:")
            with open(instance.log) as f:
                sys.stderr.write(f.read()[-4000:])
            return 2

    loads = make_loads(args, endpoints)
    measured = 0.0 if args.rate else saturation_rps(args.loadgen, [l.args for l in loads])
    total = args.rate or measured / 2
    if total <= 0:
        log("could not measure the saturation rate")
        return 2
    log(f"saturation {measured:.0f} requests a second; load {total:.0f} a second")
    bad_clients = make_bad_clients(args, endpoints)
    chains = ChainRecord(instances)
    chains.start()

    run_start = now_ms()
    end_ms = run_start + int(args.duration_s * 1000)
    started += loads
    for load in loads:
        load.start(total, args.duration_s)
    time.sleep(3)  # every channel connected before the first fault
    schedule = Schedule(instances, loads, controls, bad_clients, Token(args.pin, env),
                        args.long_form, end_ms, log)
    schedule.sample()
    schedule.run([k for k in args.faults.split(",") if k])
    log("schedule done; waiting for the end of the load")
    finals = {load.name: load.wait() for load in loads}
    chains.stop()
    bad_clients.close()
    schedule.end_phase("end of the load")
    renewals = {i.name: i.log_count(RENEWED) for i in instances}
    for instance in instances:
        instance.stop()
    after_stop = schedule.token.objects()
    machine["load_after"] = load_average()

    # The resources' start: after the first minute (a quarter of the run in short runs,
    # which are not held to the growth goal).
    settle_ms = 60_000 if args.duration_s >= report_module.RESOURCES_ASSESSED_S else \
        int(args.duration_s * 1000) // 4
    report = {
        "duration_s": args.duration_s,
        "rate": {"saturation_rps": round(measured, 1), "total_rps": round(total, 1)},
        "machine": machine,
        "intermediate_lifetime_s": args.lifetime_s,
        "requests": report_module.requests(loads, finals, schedule.windows),
        "faults": report_module.faults(schedule.windows, loads, end_ms),
        "certificates": report_module.certificates(loads, finals, chains),
        "renewals": renewals,
        "token_objects": {
            "after_each_phase": schedule.phases,
            "max_after_phase": max((p["objects"] for p in schedule.phases), default=0),
            "after_stop": after_stop},
        "processes": report_module.resources(schedule.samples, instances, run_start, end_ms,
                                             settle_ms),
        "bad_clients": {"outcomes": {k: dict(v) for k, v in bad_clients.counts.items()},
                        "unexpected_samples": dict(bad_clients.samples)},
    }
    report["goals"] = report_module.goals(report)
    report["met"] = all(g["met"] for g in report["goals"])
    if args.json:
        with open(args.json, "w") as out:
            json.dump(report, out, indent=2)
            out.write("\n")
    print(report_module.table(report))
    return 0 if report["met"] else 1


if __name__ == "__main__":
    sys.exit(main())
