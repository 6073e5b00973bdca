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
module=/usr/lib/softhsm/libsofthsm2.so

bash scripts/install-deps.sh >&2
cmake --preset default >/dev/null
cmake --build build -j2 --target morwick kova-emulator >&2
morwick=build/src/app/morwick
emulator=build/tools/kova/kova-emulator

work=$(mktemp -d "${TMPDIR:-/tmp}/morwick-quickstart.XXXXXX")
pids=()
stop() {
  trap - EXIT INT TERM
  # morwick first: on a normal stop it destroys its key pair on the token and reports
  # that to the control plane, which must still be there.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The token: a SoftHSM2 store inside the temporary directory, with a random PIN.
export SOFTHSM2_CONF=$work/softhsm2.conf
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$work" >"$SOFTHSM2_CONF"
pin=$(openssl rand -hex 12)
softhsm2-util --init-token --free --label morwick --pin "$pin" --so-pin "$(openssl rand -hex 12)" \
  >/dev/null

# What the control plane hands out: the Sub CA provider (key on the token, 1 day
# lifetime) and one policy, "web", for TLS certificates. The PIN travels only in
# this document, as it does from the real control plane.
umask 077
cat >"$work/kova-configuration.json" <<EOF
{
  "id": "quickstart", "name": "Morwick quickstart",
  "subCaProvider": {
    "id": "quickstart-sub-ca", "name": "quickstart Sub CA", "validityPeriod": "P1D",
    "commonName": "quickstart intermediate", "organization": "Morwick quickstart",
    "keyAlgorithm": "EC_P256",
    "pkcs11": {"signingEnabled": true, "partitionLabel": "morwick", "pin": "$pin"}
  },
  "clientAuthentication": {"type": "JWT_STANDARD_CLAIMS", "audience": "morwick", "clients": []},
  "policyDefinitions": [{
    "id": "policy-web", "name": "web", "validityPeriod": "P7D",
    "subject": {"commonName": {"type": "REQUIRED", "minOccurrences": 1, "maxOccurrences": 1}},
    "sans": {"dnsNames": {"type": "OPTIONAL", "maxOccurrences": 10}},
    "keyUsages": ["digitalSignature", "keyEncipherment"],
    "extendedKeyUsages": ["SERVER_AUTH", "CLIENT_AUTH"],
    "keyAlgorithm": {"allowedValues": ["EC_P256", "RSA_2048"], "defaultValue": "EC_P256"}
  }],
  "unixSocketAllowedPolicyIds": ["policy-web"],
  "minTlsVersion": "TLS13"
}
EOF

"$emulator" --listen 127.0.0.1:0 --state-dir "$work/kova" --pending-polls 1 \
  --write-service-account "$work/service-account" --config "$work/kova-configuration.json" \
  >"$work/kova.out" 2>"$work/kova.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^kova-emulator listening on ' "$work/kova.out" && break; sleep 0.1; done
url=$(sed -n 's/^kova-emulator listening on //p' "$work/kova.out")
[ -n "$url" ] || { cat "$work/kova.log" >&2; echo "the Kova emulator did not start" >&2; exit 1; }
client_id=$(sed -n 's/^service account client ID: //p' "$work/kova.out")
key=$(sed -n 's/^service account key: //p' "$work/kova.out")

socket=$work/rest.sock
grpc_socket=$work/grpc.sock
cat >"$work/config.yaml" <<EOF
bootstrap:
  kova:
    url: $url
    csr:
      instanceNaming: quickstart-{HOSTNAME}
    pkcs11:
      clientLibraryPath: $module
    auth:
      privateKeyFile: $key
      clientID: $client_id
server:
  rest:
    uds:
      socketPath: $socket
  grpc:
    uds:
      socketPath: $grpc_socket
EOF

# The emulator's root CA is the only extra root morwick needs to trust.
SSL_CERT_FILE=$work/kova/root-ca.pem HOSTNAME=${HOSTNAME:-$(hostname)} "$morwick" run \
  --disable-mlock --readiness-probe-port "$readyz_port" --metrics-port "$metrics_port" \
  --public-server-port "$public_port" -c "$work/config.yaml" >"$work/morwick.log" 2>&1 &
pids+=($!)

for _ in $(seq 300); do
  curl -sf "http://127.0.0.1:$readyz_port/readyz" >/dev/null && break
  kill -0 "${pids[1]}" 2>/dev/null || { cat "$work/morwick.log" >&2; exit 1; }
  sleep 0.1
done
curl -sf "http://127.0.0.1:$readyz_port/readyz" >/dev/null || {
  cat "$work/morwick.log" >&2
  echo "morwick did not become ready" >&2
  exit 1
}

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
wait "${pids[1]}"
