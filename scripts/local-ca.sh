# The pieces of a local Morwick certificate authority: a SoftHSM2 token, the Kova
# emulator (or the ORB emulator) with a control-plane document, and `morwick run`, all
# in one temporary directory. Sourced by scripts/quickstart.sh, scripts/tls-scan.sh and
# the benchmarks from the source root, after `set -euo pipefail`.
#
#   local_ca_begin NAME            temporary directory $work, names in the document
#                                  and the instance; on exit (or Ctrl-C, SIGTERM)
#                                  everything started is stopped, newest first, and
#                                  $work removed
#   local_ca_token                 a token labelled "morwick" with a random PIN ($pin)
#   local_ca_emulator CLIENTS      the Kova emulator serving a document whose
#                                  standard-claims JWT clients are the JSON array
#                                  CLIENTS; sets $url, $client_id, $key
#                                  ($local_ca_min_tls, default TLS13, is the
#                                  document's minTlsVersion; $local_ca_validity, default
#                                  P1D, the intermediate's lifetime; $local_ca_members,
#                                  JSON members each after a comma, join the document;
#                                  the array local_ca_emulator_flags adds flags)
#   local_ca_orb_emulator CLIENTS  the ORB emulator keeping that document as its
#                                  configuration credential, with an access token in a
#                                  file and intermediates requested in its zone; sets $url
#   local_ca_run SERVER-YAML READYZ-PORT MORWICK-FLAGS...
#                                  (re)starts morwick with that server section against
#                                  the emulator started last, trusting its root and
#                                  $extra_roots (a PEM file, if set), and waits until it
#                                  is ready; sets $morwick_pid
#                                  ($local_ca_module, default SoftHSM2, is the PKCS#11
#                                  module; $local_ca_sessions, if set, its
#                                  pkcs11.signingSessions)
#   local_ca_track PID             stops PID with the rest
#   local_ca_free_port             prints a TCP port that was free a moment ago
#   local_ca_eab_key               a random HMAC key for the ACME server's external
#                                  account, in $work/acme-eab.key; sets $eab_key
#   local_ca_acme_yaml KEY-ID PORT HTTP01-PORT STORE-YAML
#                                  prints an acme section: the ACME server on PORT for
#                                  localhost, the external account KEY-ID with that key
#                                  and the policy "acme", http-01 answers looked for on
#                                  HTTP01-PORT at 127.0.0.1, the store STORE-YAML

morwick=build/src/app/morwick
emulator=build/tools/kova/kova-emulator
orb_emulator=build/tools/orb/orb-emulator
orb_config_dn='\QOR\Policy\Morwick\Config'
orb_zone='\QOR\Policy\Morwick\Issuing'
orb_zone_json='\\QOR\\Policy\\Morwick\\Issuing'

local_ca_begin() {
  ca_name=$1
  work=$(mktemp -d "${TMPDIR:-/tmp}/morwick-$ca_name.XXXXXX")
  pids=()
  morwick_pid=""
  trap local_ca_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

local_ca_stop() {
  # A second Ctrl-C (or a SIGTERM) while stopping must not leave the directory behind.
  trap - EXIT
  trap '' INT TERM
  # Newest first: on a normal stop morwick destroys its key pair on the token and
  # reports that to the control plane, which must still be there.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}

local_ca_track() { pids+=("$1"); }

local_ca_token() {
  export SOFTHSM2_CONF=$work/softhsm2.conf
  mkdir -p "$work/tokens"
  printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work" >"$SOFTHSM2_CONF"
  pin=$(openssl rand -hex 12)
  softhsm2-util --init-token --free --label morwick --pin "$pin" \
    --so-pin "$(openssl rand -hex 12)" >/dev/null
}

# local_ca_document CLIENTS [PROVIDER-MEMBERS]: the control-plane document in
# $work/configuration.json; PROVIDER-MEMBERS (JSON members, each after a comma) join
# the Sub CA provider.
local_ca_document() {
  local name=$ca_name clients=$1 provider_members=${2:-}
  # What the control plane hands out: the Sub CA provider (key on the token, 1 day
  # lifetime unless set) and two policies: "web" for TLS certificates, and "acme", the same
  # without a required common name (ACME clients such as certbot send none). The PIN travels only in
  # this document, as it does from the real control plane.
  (
    umask 077
    cat >"$work/configuration.json" <<EOF
{
  "id": "$name", "name": "Morwick $name",
  "subCaProvider": {
    "id": "$name-sub-ca", "name": "$name Sub CA", "validityPeriod": "${local_ca_validity:-P1D}",
    "commonName": "$name intermediate", "organization": "Morwick $name",
    "keyAlgorithm": "EC_P256"$provider_members,
    "pkcs11": {"signingEnabled": true, "partitionLabel": "morwick", "pin": "$pin"}
  },
  "clientAuthentication": {"type": "JWT_STANDARD_CLAIMS", "audience": "morwick",
                           "clients": $clients},
  "policyDefinitions": [{
    "id": "policy-web", "name": "web", "validityPeriod": "P7D",
    "subject": {"commonName": {"type": "REQUIRED", "minOccurrences": 1, "maxOccurrences": 1}},
    "sans": {"dnsNames": {"type": "OPTIONAL", "maxOccurrences": 10}},
    "keyUsages": ["digitalSignature", "keyEncipherment"],
    "extendedKeyUsages": ["SERVER_AUTH", "CLIENT_AUTH"],
    "keyAlgorithm": {"allowedValues": ["EC_P256", "RSA_2048"], "defaultValue": "EC_P256"}
  }, {
    "id": "policy-acme", "name": "acme", "validityPeriod": "P7D",
    "subject": {"commonName": {"type": "OPTIONAL", "maxOccurrences": 1}},
    "sans": {"dnsNames": {"type": "REQUIRED", "minOccurrences": 1, "maxOccurrences": 10}},
    "keyUsages": ["digitalSignature", "keyEncipherment"],
    "extendedKeyUsages": ["SERVER_AUTH"],
    "keyAlgorithm": {"allowedValues": ["EC_P256", "RSA_2048"], "defaultValue": "EC_P256"}
  }],
  "unixSocketAllowedPolicyIds": ["policy-web"],
  "minTlsVersion": "${local_ca_min_tls:-TLS13}"${local_ca_members:-}
}
EOF
  )
}

local_ca_emulator() {
  local_ca_document "$1"
  "$emulator" --listen 127.0.0.1:0 --state-dir "$work/kova" --pending-polls 1 \
    --write-service-account "$work/service-account" --config "$work/configuration.json" \
    ${local_ca_emulator_flags[@]+"${local_ca_emulator_flags[@]}"} \
    >"$work/kova.out" 2>"$work/kova.log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^service account key: ' "$work/kova.out" && break; sleep 0.1; done
  url=$(sed -n 's/^kova-emulator listening on //p' "$work/kova.out")
  client_id=$(sed -n 's/^service account client ID: //p' "$work/kova.out")
  key=$(sed -n 's/^service account key: //p' "$work/kova.out")
  [ -n "$key" ] || { cat "$work/kova.log" >&2; echo "the Kova emulator did not start" >&2; exit 1; }
  root_ca=$work/kova/root-ca.pem
  bootstrap="  kova:
    url: $url
    auth:
      privateKeyFile: $key
      clientID: $client_id"
}

local_ca_orb_emulator() {
  # The document names the zone (policy folder) in which intermediates are requested.
  local_ca_document "$1" ", \"orbPolicyFolderDN\": \"$orb_zone_json\""
  "$orb_emulator" --listen 127.0.0.1:0 --state-dir "$work/orb" --pending-polls 1 \
    --config "$work/configuration.json" --config-dn "$orb_config_dn" --zone "$orb_zone" \
    >"$work/orb.out" 2>"$work/orb.log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^access token file: ' "$work/orb.out" && break; sleep 0.1; done
  url=$(sed -n 's/^orb-emulator listening on //p' "$work/orb.out")
  local token_file
  token_file=$(sed -n 's/^access token file: //p' "$work/orb.out")
  [ -n "$token_file" ] || { cat "$work/orb.log" >&2; echo "the ORB emulator did not start" >&2; exit 1; }
  root_ca=$work/orb/root-ca.pem
  bootstrap="  orb:
    configurationDN: '$orb_config_dn'
    subCAPolicyDN: '$orb_zone'
    connection:
      inline:
        url: $url
        accessToken:
        - file:
            path: $token_file
            fields: [token]"
}

local_ca_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

local_ca_eab_key() {
  eab_key=$(head -c 32 /dev/urandom | basenc --base64url | tr -d '=')
  (umask 077 && echo "$eab_key" >"$work/acme-eab.key")
}

local_ca_acme_yaml() {
  printf '%s\n' "acme:
  port: $2
  tls:
    dnsNames: [localhost]
  externalAccounts:
  - keyID: $1
    hmacKeyFile: $work/acme-eab.key
    allowedPolicies: [acme]
  validation:
    allowedNetworks: [127.0.0.0/8]
    http01Port: $3
  store:
    $4"
}

local_ca_run() {
  local server=$1 readyz_port=$2
  shift 2
  if [ -n "$morwick_pid" ]; then
    kill -TERM "$morwick_pid" 2>/dev/null || true
    wait "$morwick_pid" 2>/dev/null || true
    local kept=() p
    for p in "${pids[@]}"; do [ "$p" = "$morwick_pid" ] || kept+=("$p"); done
    pids=("${kept[@]}")
  fi
  cat >"$work/config.yaml" <<EOF
bootstrap:
$bootstrap
    csr:
      instanceNaming: $ca_name-{HOSTNAME}
    pkcs11:
      clientLibraryPath: ${local_ca_module:-/usr/lib/softhsm/libsofthsm2.so}
${local_ca_sessions:+      signingSessions: $local_ca_sessions}
$server
EOF
  cat "$root_ca" ${extra_roots:+"$extra_roots"} >"$work/trusted.pem"
  SSL_CERT_FILE=$work/trusted.pem HOSTNAME=${HOSTNAME:-$(hostname)} "$morwick" run \
    --disable-mlock --readiness-probe-port "$readyz_port" "$@" -c "$work/config.yaml" \
    >"$work/morwick.log" 2>&1 &
  morwick_pid=$!
  pids+=("$morwick_pid")
  for _ in $(seq 300); do
    curl -sf "http://127.0.0.1:$readyz_port/readyz" >/dev/null && return 0
    kill -0 "$morwick_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/morwick.log" >&2
  echo "morwick did not become ready" >&2
  exit 1
}
