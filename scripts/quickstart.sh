#!/usr/bin/env bash
# A local certificate authority in one command: builds what is missing, starts the
# Kova emulator with a fresh root CA, makes a SoftHSM2 token for the intermediate's
# key, and runs `morwick run` against both. Everything lives in one temporary
# directory; Ctrl-C (or SIGTERM) stops both programs and removes it.
#
# Usage: scripts/quickstart.sh [--orb]
#   --orb  the on-premises platform ORB instead of Kova: the ORB emulator keeps the
#          configuration as a Generic Credential, Morwick reads it through an inline
#          connection whose access token is in a file, and requests its intermediate
#          in the emulator's zone.
#
# Ports: MORWICK_READYZ_PORT (8080), MORWICK_METRICS_PORT (9402), MORWICK_PUBLIC_PORT (8008),
# MORWICK_ACME_PORT (8555, the ACME server), MORWICK_HTTP01_PORT (8402, where the ACME
# server looks for http-01 answers).
set -euo pipefail
cd "$(dirname "$0")/.."
platform=kova
while (($#)); do
  case $1 in
    --orb) platform=orb; shift ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
readyz_port=${MORWICK_READYZ_PORT:-8080}
metrics_port=${MORWICK_METRICS_PORT:-9402}
public_port=${MORWICK_PUBLIC_PORT:-8008}
acme_port=${MORWICK_ACME_PORT:-8555}
http01_port=${MORWICK_HTTP01_PORT:-8402}
source scripts/local-ca.sh

bash scripts/install-deps.sh >&2
cmake --preset default >/dev/null
cmake --build build -j2 --target morwick "$platform-emulator" >&2

local_ca_begin quickstart
local_ca_token
if [ "$platform" = orb ]; then local_ca_orb_emulator '[]'; else local_ca_emulator '[]'; fi
socket=$work/rest.sock
grpc_socket=$work/grpc.sock
# The ACME server's external account: key ID "quickstart", a random HMAC key.
local_ca_eab_key
local_ca_run "$(local_ca_acme_yaml quickstart "$acme_port" "$http01_port" "sqlitePath: $work/acme/acme.db")
server:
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
echo "  ACME       https://localhost:$acme_port/acme/acme/directory (policy \"acme\")"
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
echo "A certificate for localhost over ACME with certbot (http-01 answered on port $http01_port;"
echo "external account \"quickstart\", HMAC key $eab_key):"
echo "  REQUESTS_CA_BUNDLE=$root_ca certbot certonly --standalone --non-interactive --agree-tos \\"
echo "    --register-unsafely-without-email --config-dir $work/certbot --work-dir $work/certbot \\"
echo "    --logs-dir $work/certbot --server https://localhost:$acme_port/acme/acme/directory \\"
echo "    --eab-kid quickstart --eab-hmac-key $eab_key --http-01-port $http01_port -d localhost"
echo
echo "Logs: $work/morwick.log. Press Ctrl-C to stop and clean up."
wait "$morwick_pid"
