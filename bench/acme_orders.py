#!/usr/bin/python3
"""The client of bench/acme_orders.sh, on Debian's python3-acme: registers one account
(External Account Binding), then completes --orders orders with --concurrency threads,
each order: newOrder for --domain with a fresh key's CSR, the http-01 answer served by
the library's HTTP server on 127.0.0.1:--http01-port (--domain must resolve there), the challenge answered,
the authorization polled until valid, finalize, and the certificate downloaded.
Prints one JSON object: orders completed per second over the orders alone (not the
registration), latency percentiles of one order, errors, and the processor time this
client used per order (a client near one core's worth is the bottleneck)."""
import argparse
import json
import os
import resource
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tools/acme"))

from acme import messages, standalone  # noqa: E402

import morwick_acme  # noqa: E402


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Answers(set):
    """The responder's http-01 answers: its threads look through them while the workers
    add and remove theirs."""

    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()

    def add(self, answer):
        with self.lock:
            super().add(answer)

    def discard(self, answer):
        with self.lock:
            super().discard(answer)

    def __iter__(self):
        with self.lock:
            return iter(list(super().__iter__()))


class Run:
    """Hands out order numbers to the workers and collects their outcomes."""

    def __init__(self, orders):
        self.lock = threading.Lock()
        self.left = orders
        self.latencies = []
        self.errors = []

    def take(self):
        with self.lock:
            self.left -= 1
            return self.left >= 0

    def done(self, seconds, error=None):
        with self.lock:
            if error is None:
                self.latencies.append(seconds)
            else:
                self.errors.append(error)


def one_order(acme, domain, answers):
    orderr = acme.new_order(morwick_acme.new_csr([domain]))
    authzr, challb = morwick_acme.challenge(orderr, "http-01")
    response, validation = challb.response_and_validation(acme.net.key)
    answer = standalone.HTTP01RequestHandler.HTTP01Resource(
        chall=challb.chall, response=response, validation=validation)
    answers.add(answer)
    try:
        acme.answer_challenge(challb, response)
        authzr = morwick_acme.wait_authorization(acme, authzr)
    finally:
        answers.discard(answer)
    if authzr.body.status != messages.STATUS_VALID:
        raise RuntimeError("authorization %s" % authzr.body.status.name)
    orderr = orderr.update(authorizations=[authzr])
    if "BEGIN CERTIFICATE" not in morwick_acme.finalize(acme, orderr):
        raise RuntimeError("no certificate downloaded")


def worker(args, key, alg, regr, run, answers):
    acme = morwick_acme.connect(args.directory, args.ca, key, alg, account=regr)
    while run.take():
        started = time.monotonic()
        try:
            one_order(acme, args.domain, answers)
            run.done(time.monotonic() - started)
        except Exception as e:  # noqa: BLE001 - counted and reported
            run.done(0, "%s: %s" % (type(e).__name__, e))


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    morwick_acme.add_server_arguments(parser)
    parser.add_argument("--domain", default="localhost")
    parser.add_argument("--http01-port", type=int, required=True)
    parser.add_argument("--orders", type=int, default=50)
    parser.add_argument("--concurrency", type=int, default=4)
    args = parser.parse_args()

    answers = Answers()
    responder = standalone.HTTP01Server(("127.0.0.1", args.http01_port), answers)
    threading.Thread(target=responder.serve_forever, daemon=True).start()
    try:
        key, alg = morwick_acme.account_key("p256")
        acme = morwick_acme.connect(args.directory, args.ca, key, alg)
        regr = morwick_acme.register(acme, args.eab_kid, args.eab_hmac_key)
        run = Run(args.orders)
        cpu, started = cpu_seconds(), time.monotonic()
        workers = [threading.Thread(target=worker, args=(args, key, alg, regr, run, answers))
                   for _ in range(args.concurrency)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        seconds, cpu = time.monotonic() - started, cpu_seconds() - cpu
    finally:
        responder.shutdown()
        responder.server_close()
    completed = len(run.latencies)
    print(json.dumps({
        "orders": args.orders, "concurrency": args.concurrency, "completed": completed,
        "errors": len(run.errors), "first_errors": run.errors[:3], "seconds": seconds,
        "orders_per_second": completed / seconds,
        "p50_ms": 1000 * statistics.median(run.latencies) if run.latencies else float("nan"),
        "p99_ms": 1000 * percentile(run.latencies, 99),
        "client_cpu_ms_per_order": 1000 * cpu / max(1, completed),
        "client_cpu_share": cpu / seconds,
    }))
    return 0 if completed else 1


if __name__ == "__main__":
    sys.exit(main())
