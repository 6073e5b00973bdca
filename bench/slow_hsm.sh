#!/usr/bin/env bash
# Issuance through an HSM reached over a network, where a signature costs milliseconds:
# Morwick on the fault-injecting PKCS#11 module (test/fakes/pkcs11) in front of a
# SoftHSM2 token, with a latency added to every C_Sign, at several sizes of its pool of
# signing sessions (pkcs11.signingSessions). For each size it starts the quickstart's
# stack (Kova emulator, token, `morwick run` with REST on the Unix socket) and drives
# it with bench/loadgen, twice as many requests in flight as sessions (at least 4).
# Each size is measured --runs times; the table shows medians, the goal
# 0.8 x size / latency, and the processor time Morwick used per request. The machine's
# load is printed before and after: the figures mean little on a busy machine.
#
# Usage: bench/slow_hsm.sh [--latency-us 2000] [--sizes "1 2 4 8 16"] [--runs 3]
#                          [--duration 10s] [--warmup 2s] [--json FILE]
set -euo pipefail
cd "$(dirname "$0")/.."

latency_us=2000 sizes="1 2 4 8 16" runs=3 duration=10s warmup=2s json_file=""
while (($#)); do
  case $1 in
    --latency-us) latency_us=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --json) json_file=$2; shift 2 ;;
    -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

cmake --preset default >/dev/null
cmake --build build -j2 --target morwick kova-emulator loadgen morwick_fake_pkcs11 >&2
loadgen=build/bench/loadgen
source scripts/local-ca.sh
local_ca_begin slow-hsm

local_ca_token
local_ca_emulator '[]'
# The module forwards to SoftHSM2 and reads its latency from the environment of the
# process that loads it.
local_ca_module=$PWD/build/test/fakes/pkcs11/libmorwick_fake_pkcs11.so
export MORWICK_FAKE_PKCS11_SIGN_LATENCY_US=$latency_us
readyz_port=$(local_ca_free_port)

echo "machine load before: $(uptime)" >&2
for size in $sizes; do
  local_ca_sessions=$size
  local_ca_run "server:
  rest:
    uds:
      socketPath: $work/rest.sock" "$readyz_port" --metrics-port 0 \
    --public-server-port "$(local_ca_free_port)"
  concurrency=$((2 * size < 4 ? 4 : 2 * size))
  for r in $(seq "$runs"); do
    out=$("$loadgen" --json --warmup "$warmup" --duration "$duration" -c "$concurrency" \
      --server-pid "$morwick_pid" --target "unix:$work/rest.sock") || true
    [ -n "$out" ] || { echo "size $size: the load generator failed" >&2; exit 1; }
    printf '{"size": %d, "concurrency": %d, "figures": %s}\n' "$size" "$concurrency" "$out" \
      >>"$work/results.jsonl"
    python3 -c 'import json,sys; r=json.loads(sys.argv[2]); print("  sessions %-3s %9.1f rps  p99 %8.3f ms  cpu %6.1f us/request  errors %d" % (sys.argv[1], r["rps"], r["p99_ms"], r.get("server_cpu_us_per_request", float("nan")), r["errors"]))' \
      "$size" "$out" >&2
  done
done
echo "machine load after: $(uptime)" >&2

python3 - "$work/results.jsonl" "$json_file" "$runs" "$duration" "$latency_us" <<'PY'
import json, statistics, sys
results, json_file, runs, duration, latency_us = sys.argv[1:6]
by = {}
for r in map(json.loads, open(results)):
    by.setdefault(r["size"], []).append(r)
print(f"medians of {runs} runs of {duration}, {int(latency_us) / 1000:g} ms added to each signature")
print("| sessions | in flight | rps | goal rps | x goal | p50 ms | p99 ms | cpu us/request | errors |")
print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
summary = {}
for size, rows in sorted(by.items()):
    med = lambda k: statistics.median(r["figures"][k] for r in rows)
    goal = 0.8 * size / (int(latency_us) / 1e6)
    cpu = (med("server_cpu_us_per_request")
           if all("server_cpu_us_per_request" in r["figures"] for r in rows) else float("nan"))
    s = {"rps": med("rps"), "goal_rps": goal, "p50_ms": med("p50_ms"), "p99_ms": med("p99_ms"),
         "cpu_us_per_request": cpu, "errors": sum(r["figures"]["errors"] for r in rows),
         "concurrency": rows[0]["concurrency"]}
    summary[size] = s
    print(f"| {size} | {s['concurrency']} | {s['rps']:.1f} | {goal:.0f} | {s['rps'] / goal:.2f} "
          f"| {s['p50_ms']:.3f} | {s['p99_ms']:.3f} | {cpu:.1f} | {s['errors']} |")
if json_file:
    with open(json_file, "w") as out:
        json.dump(summary, out, indent=2)
        out.write("\n")
PY
