#!/usr/bin/env bash
# scripts/tls-scan.sh [--json DIR]
#
# Scans Morwick's TLS servers with testssl.sh (Debian package testssl.sh): REST, gRPC and
# the instance-identity server, each on TCP with TLS, first with the default TLS 1.3 only,
# then with TLS 1.2 allowed by the control plane's document. Morwick runs against the
# Kova emulator and a SoftHSM2 token (scripts/local-ca.sh). Prints every finding rated
# MEDIUM or above and a summary line per port; exits 1 when there is any such finding.
# --json DIR keeps testssl's JSON reports there.
#
# Accepted by design, and reported as such: the serving certificates live one hour and
# are renewed at two thirds of it (testssl rates any certificate expiring within 30 days
# HIGH), and, being that short-lived, name no CRL or OCSP responder.
set -euo pipefail
cd "$(dirname "$0")/.."
keep=""
while (($#)); do
  case $1 in
    --json) keep=$2; shift 2 ;;
    -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
command -v testssl >/dev/null || { echo "tls-scan.sh: testssl is missing (apt-get install testssl.sh)" >&2; exit 2; }
source scripts/local-ca.sh
[ -x "$morwick" ] && [ -x "$emulator" ] || cmake --build build -j2 --target morwick kova-emulator >&2

rest=$(local_ca_free_port) grpc=$(local_ca_free_port)
iid=$(local_ca_free_port) readyz=$(local_ca_free_port)
server="server:
  rest:
    port: $rest
    tls:
      ipAddress: 127.0.0.1
  grpc:
    port: $grpc
    tls:
      ipAddress: 127.0.0.1
identityDocument:
  server:
    port: $iid
    tls:
      ipAddress: 127.0.0.1"
# The AWS identity documents need no key set at start, so the identity server runs
# without any outside service.
local_ca_members=', "cloudProviders": {"aws": {"accountIds": ["123456789012"], "enabled": true}}'

local_ca_begin tls-scan
local_ca_token
failed=0
for local_ca_min_tls in TLS13 TLS12; do
  if [ -n "${emulator_pid:-}" ]; then
    # Morwick first: it reports the removal of its key pair to the control plane.
    kill -TERM "$morwick_pid"; wait "$morwick_pid" 2>/dev/null || true
    kill -TERM "$emulator_pid"; wait "$emulator_pid" 2>/dev/null || true
  fi
  local_ca_emulator '[]'
  emulator_pid=${pids[-1]}
  local_ca_run "$server" "$readyz" --metrics-port 0 --public-server-port "$(local_ca_free_port)"
  for target in "rest $rest" "grpc $grpc" "iidrest $iid"; do
    set -- $target
    report=$work/testssl-$1-$local_ca_min_tls.json
    testssl --quiet --warnings off --color 0 --ip one --sneaky --add-ca "$work/trusted.pem" \
      --jsonfile "$report" \
      "127.0.0.1:$2" >"$work/testssl-$1-$local_ca_min_tls.txt" 2>&1 || true
    [ -n "$keep" ] && mkdir -p "$keep" && cp "$report" "$keep/"
    python3 - "$report" "$1" "$local_ca_min_tls" <<'PY' || failed=1
import json, sys
path, name, mode = sys.argv[1:]
findings = json.load(open(path))
rank = {"MEDIUM": 1, "HIGH": 2, "CRITICAL": 3}
accepted = {"cert_expirationStatus", "cert_notAfter", "cert_revocation"}
rated = [f for f in findings if f.get("severity") in rank]
bad = [f for f in rated if f["id"] not in accepted]
protocols = sorted(f["id"] for f in findings
                   if f["id"].startswith(("SSLv", "TLS1")) and f["finding"].startswith("offered"))
print(f"{name:8} {mode}: protocols {' '.join(protocols) or '?'}; "
      f"{len(bad)} findings rated MEDIUM or above, "
      f"{len(rated) - len(bad)} accepted (short-lived serving certificate)")
for f in bad:
    print(f"  {f['severity']:8} {f['id']}: {f['finding']}")
sys.exit(1 if bad else 0)
PY
  done
done
exit $failed
