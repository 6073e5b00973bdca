#!/usr/bin/env bash
# Side-by-side throughput of Morwick and Debian's cfssl under the same load.
#
# Starts, in one run, the local stack of scripts/quickstart.sh (the Kova emulator, a
# SoftHSM2 token for the intermediate's key, `morwick run`) with an OIDC provider
# whose tokens Morwick accepts, and `cfssl serve` with a software P-256 CA. Then
# drives, with bench loadgen at the same concurrency, in rounds:
#   cfssl         cfssl's sign endpoint over plain HTTP
#   rest_unix     Morwick's REST API over the Unix socket
#   rest_tls_jwt  Morwick's REST API over TLS 1.3 with a bearer JWT
#   grpc_tls_jwt  Morwick's gRPC API over TLS with a bearer JWT
# and, for rest_unix, p99 latency in an open loop at half of its median throughput.
# Each target is measured --runs times; the table shows medians and ratios to cfssl,
# with the processor time the server (cfssl or Morwick) used per request, a figure that
# depends less than throughput on how busy the machine is otherwise.
# Everything it starts is stopped, and its temporary directory removed, on exit and
# on Ctrl-C.
#
# Usage: bench/compare.sh [--duration 10s] [--warmup 2s] [--concurrency 8] [--runs 3]
#                         [--jwt-per-request] [--json FILE]
set -euo pipefail
cd "$(dirname "$0")/.."

duration=10s warmup=2s concurrency=8 runs=3 json_file="" token_mode=()
while (($#)); do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --concurrency) concurrency=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --json) json_file=$2; shift 2 ;;
    --jwt-per-request) token_mode=(--jwt-per-request); shift ;;
    -h | --help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
command -v cfssl >/dev/null || { echo "cfssl is missing: apt-get install golang-cfssl" >&2; exit 1; }

cmake --preset default >/dev/null
cmake --build build -j2 --target morwick kova-emulator fake-oidc loadgen >&2
oidc=build/tools/oidc/fake-oidc
loadgen=build/bench/loadgen
source scripts/local-ca.sh
local_ca_begin compare

# cfssl with a software P-256 CA.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=cfssl compare CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$work/cfssl-ca-key.pem" -out "$work/cfssl-ca.pem" 2>/dev/null
cfssl_port=$(local_ca_free_port)
cfssl serve -address 127.0.0.1 -port "$cfssl_port" -ca "$work/cfssl-ca.pem" \
  -ca-key "$work/cfssl-ca-key.pem" >"$work/cfssl.log" 2>&1 &
cfssl_pid=$!
local_ca_track "$cfssl_pid"

# The OIDC provider whose tokens the load generator mints with the provider's key.
"$oidc" --port 0 --subject loadgen --audience morwick --cert-file "$work/oidc-ca.pem" \
  --key-file "$work/oidc-key.pem" >"$work/oidc.out" 2>"$work/oidc.log" &
local_ca_track $!
for _ in $(seq 100); do grep -q '^token:' "$work/oidc.out" && break; sleep 0.1; done
issuer=$(sed -n 's/^issuer: *//p' "$work/oidc.out")
jwks=$(sed -n 's/^jwks_uri: *//p' "$work/oidc.out")
kid=$(sed -n 's/^signing key: .*(key id \(.*\))$/\1/p' "$work/oidc.out")
[ -n "$kid" ] || { cat "$work/oidc.log" >&2; echo "the OIDC provider did not start" >&2; exit 1; }
extra_roots=$work/oidc-ca.pem

# The quickstart's stack, with the provider as the one client of the TLS listeners.
local_ca_token
local_ca_emulator "[{\"name\": \"loadgen\", \"issuer\": \"$issuer\", \"jwksUri\": \"$jwks\",
  \"subjects\": [\"loadgen\"], \"allowedPolicyIds\": [\"policy-web\"]}]"
readyz_port=$(local_ca_free_port)
# A REST or gRPC server listens on TCP or on a socket, not both, so the targets are
# measured in two configurations.
start_morwick() {
  local_ca_run "$1" "$readyz_port" --metrics-port 0 --public-server-port "$(local_ca_free_port)"
}

for _ in $(seq 100); do
  curl -s -o /dev/null -d '{}' "http://127.0.0.1:$cfssl_port/api/v1/cfssl/info" && break
  sleep 0.1
done

# measure NAME SERVER-PID LOADGEN-ARGS...: one run, appended to results.jsonl.
measure() {
  local name=$1 server_pid=$2
  shift 2
  local out
  out=$("$loadgen" --json --warmup "$warmup" --duration "$duration" -c "$concurrency" \
    --server-pid "$server_pid" "$@") || true
  [ -n "$out" ] || { echo "$name: the load generator failed" >&2; exit 1; }
  printf '{"target": "%s", "figures": %s}\n' "$name" "$out" >>"$work/results.jsonl"
  python3 -c 'import json,sys; r=json.loads(sys.argv[2]); print("  %-20s %9.1f rps  p99 %8.3f ms  cpu %6.1f us/request  errors %d" % (sys.argv[1], r["rps"], r["p99_ms"], r.get("server_cpu_us_per_request", float("nan")), r["errors"]))' \
    "$name" "$out" >&2
}
jwt=(--jwt-key "$work/oidc-key.pem" --jwt-kid "$kid" --jwt-issuer "$issuer"
  --jwt-subject loadgen --jwt-audience morwick "${token_mode[@]}")
rest_port=$(local_ca_free_port)
grpc_port=$(local_ca_free_port)
tls_yaml() { printf '  %s:\n    port: %s\n    tls:\n      ipAddress: 127.0.0.1\n' "$1" "$2"; }
uds_yaml() { printf '  %s:\n    uds:\n      socketPath: %s\n' "$1" "$work/$1.sock"; }

echo "machine load before: $(uptime)" >&2
echo "REST on the Unix socket, gRPC on TLS:" >&2
start_morwick "server:
$(uds_yaml rest)
$(tls_yaml grpc "$grpc_port")"
for r in $(seq "$runs"); do
  measure cfssl "$cfssl_pid" --api cfssl --target "http://127.0.0.1:$cfssl_port"
  measure rest_unix "$morwick_pid" --target "unix:$work/rest.sock"
  measure grpc_tls_jwt "$morwick_pid" --api grpc --target "127.0.0.1:$grpc_port" --cacert "$work/kova/root-ca.pem" \
    "${jwt[@]}"
done
half=$(python3 - "$work/results.jsonl" <<'EOF'
import json, statistics, sys
rps = [r["figures"]["rps"] for r in map(json.loads, open(sys.argv[1])) if r["target"] == "rest_unix"]
print(f"{statistics.median(rps) / 2:.1f}")
EOF
)
for r in $(seq "$runs"); do
  measure rest_unix_half_load "$morwick_pid" --target "unix:$work/rest.sock" --rate "$half"
done

echo "REST on TLS, gRPC on the Unix socket:" >&2
start_morwick "server:
$(tls_yaml rest "$rest_port")
$(uds_yaml grpc)"
for r in $(seq "$runs"); do
  measure rest_tls_jwt "$morwick_pid" --target "https://127.0.0.1:$rest_port" --cacert "$work/kova/root-ca.pem" \
    "${jwt[@]}"
  measure grpc_unix "$morwick_pid" --api grpc --target "unix:$work/grpc.sock"
done
echo "machine load after: $(uptime)" >&2

python3 - "$work/results.jsonl" "$json_file" "$runs" "$concurrency" "$duration" <<'EOF'
import json, statistics, sys
results, json_file, runs, concurrency, duration = sys.argv[1:6]
by = {}
for r in map(json.loads, open(results)):
    by.setdefault(r["target"], []).append(r["figures"])
med = lambda t, k: statistics.median(f[k] for f in by[t])
summary = {}
for t in ["cfssl", "rest_unix", "rest_tls_jwt", "grpc_tls_jwt", "grpc_unix"]:
    summary[t] = {"rps": med(t, "rps"), "p50_ms": med(t, "p50_ms"), "p99_ms": med(t, "p99_ms"),
                  "errors": sum(f["errors"] for f in by[t])}
    if all("server_cpu_us_per_request" in f for f in by[t]):
        summary[t]["cpu_us_per_request"] = med(t, "server_cpu_us_per_request")
summary["rest_unix"]["p99_ms_at_half_load"] = med("rest_unix_half_load", "p99_ms")
base = summary["cfssl"]
print(f"medians of {runs} runs, {concurrency} requests in flight, {duration} each")
print(f"{'target':<14}{'rps':>10}{'x cfssl':>9}{'p50 ms':>10}{'x cfssl':>9}{'p99 ms':>10}"
      f"{'x cfssl':>9}{'cpu us/req':>12}{'x cfssl':>9}{'errors':>8}")
for t, s in summary.items():
    nan = float("nan")
    ratio = lambda k: s.get(k, nan) / base[k] if base.get(k) else nan
    print(f"{t:<14}{s['rps']:>10.1f}{ratio('rps'):>9.2f}{s['p50_ms']:>10.3f}{ratio('p50_ms'):>9.2f}"
          f"{s['p99_ms']:>10.3f}{ratio('p99_ms'):>9.2f}{s.get('cpu_us_per_request', nan):>12.1f}"
          f"{ratio('cpu_us_per_request'):>9.2f}{s['errors']:>8}")
half = by["rest_unix_half_load"]
print(f"rest_unix at half load ({statistics.median(f['rps'] for f in half):.1f} rps, open loop): "
      f"p99 {summary['rest_unix']['p99_ms_at_half_load']:.3f} ms")
if json_file:
    with open(json_file, "w") as out:
        json.dump(summary, out, indent=2)
        out.write("\n")
EOF
