#!/usr/bin/env bash
# A local certificate authority in one command: builds what is missing, starts the
# Kova emulator with a fresh root CA, makes a SoftHSM2 token for the intermediate's
# key, and runs `morwick run` against both. Everything lives in one temporary
# directory; Ctrl-C (or SIGTERM) stops both programs and removes it.
#
# Ports: MORWICK_READYZ_PORT (8080), MORWICK_METRICS_PORT (9402), MORWICK_PUBLIC_PORT (8008).
set -euo pipefail
cd "$(dirname "$0")/.."
readyz_port=${MORWICK_READYZ_PORT:-8080}
metrics_port=${MORWICK_METRICS_PORT:-9402}
public_port=${MORWICK_PUBLIC_PORT:-8008}
source scripts/local-ca.sh

bash scripts/install-deps.sh >&2
cmake --preset default >/dev/null
cmake --build build -j2 --target morwick kova-emulator >&2

local_ca_begin quickstart
local_ca_token
local_ca_emulator '[]'
socket=$work/rest.sock
grpc_socket=$work/grpc.sock
local_ca_run "server:
  rest:
    uds:
      socketPath: $socket
  grpc:
    uds:
      socketPath: $grpc_socket" "$readyz_port" --metrics-port "$metrics_port" \
  --public-server-port "$public_port"

echo "Morwick is running; its intermediate's key lives on the SoftHSM2 token in $work."
echo
echo "Chain (root first), from http://127.0.0.1:$public_port/chain:"
curl -s "http://127.0.0.1:$public_port/chain" |
  python3 -c 'import json,sys; print("".join(json.load(sys.stdin)["certificates"]), end="")' |
  openssl storeutl -noout -text -certs /dev/stdin 2>/dev/null | grep -E 'Subject:|Issuer:|Not After' || true
echo
echo "Endpoints:"
echo "  readiness  http://127.0.0.1:$readyz_port/readyz"
echo "  metrics    http://127.0.0.1:$metrics_port/metrics"
echo "  chain      http://127.0.0.1:$public_port/chain"
echo "  REST API   unix socket $socket"
echo "  gRPC API   unix:$grpc_socket"
echo
request='{"policyName":"web","subject":{"commonName":"app.local"},"altNames":{"dnsNames":["app.local"]}}'
echo "A certificate under the policy \"web\", asked for over REST with:"
echo "  curl --unix-socket $socket -H 'Content-Type: application/json' -d '$request' http://localhost/v1/certificaterequest"
curl -s --unix-socket "$socket" -H 'Content-Type: application/json' -d "$request" \
  http://localhost/v1/certificaterequest |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["certificateChain"], end="")' |
  openssl x509 -noout -subject -issuer -enddate -ext subjectAltName 2>/dev/null | sed 's/^/  /' || true
echo
echo "The same over gRPC: see \"Getting a certificate\" in README.md, with the target unix:$grpc_socket."
echo
echo "Logs: $work/morwick.log. Press Ctrl-C to stop and clean up."
wait "$morwick_pid"
