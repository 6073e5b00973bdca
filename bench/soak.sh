#!/usr/bin/env bash
# A soak run: Morwick in Kova mode under open-loop load while a schedule injects faults,
# checked against what it must survive.
#
# Two Morwick instances share one SoftHSM2 token, reached through the fault-injecting
# PKCS#11 module (test/fakes/pkcs11), and one Kova emulator: instance "a" serves REST
# on a Unix socket and gRPC over TLS, instance "b" REST over TLS (a REST server listens
# on a socket or on TCP, not both); the TLS APIs take JWTs from a local OIDC provider.
# The intermediate is renewed every 2 minutes (after about 33 s in runs under five
# minutes). bench/loadgen drives the three APIs at half of the saturation rate
# (measured first over the Unix socket, unless --rate is given) for --duration, and
# verifies every certificate issued. Meanwhile the schedule (bench/soak/schedule.py)
# injects, each several times in a long run and once in a short one: HSM errors
# during signing (CKR_DEVICE_ERROR, CKR_SESSION_HANDLE_INVALID, CKR_DEVICE_REMOVED),
# the control plane answering 5xx, stalling past the client's time-out and refusing
# a renewal, the key-set endpoint down, SIGHUP alone and five within a second, the
# configuration file rewritten, slow clients, clients disconnecting mid-request,
# malformed and oversized requests from the fuzz corpora, and SIGKILL followed by a
# restart on the same token.
#
# It prints a table (and writes --json FILE): requests sent, succeeded, refused with a
# clear error (by kind) and failed otherwise; the longest stretch without a success
# after each fault cleared; the certificates verified; the key objects on the token
# after each phase and after stop; resident memory, descriptors and threads at start,
# middle and end; every process exit and its reason. It exits 1 when a goal is missed:
# a failure that is not a clear error inside a fault window, service not back within
# 5 s of a fault clearing (a refused renewal not made good within 30 s), a key object
# left over, memory or descriptors over 110% of the start, an exit other than the
# injected SIGKILL, a server error or silence for a malformed request.
#
# Usage: bench/soak.sh [--duration 10m] [--rate RPS] [--json FILE] [--keep DIR]
#                      [--faults KIND,...] [--build-dir DIR] [--no-build] [--morwick BINARY]
#   --morwick BINARY runs this morwick instead of the build directory's, for example one
#                  built with a sanitizer preset (build-asan/src/app/morwick); the tools
#                  and the load generator still come from --build-dir
#   --keep DIR     copies the services' logs and the load's timelines and reports into DIR
#   --faults KINDS injects these faults in this order, again and again, instead of the
#                  schedule (names as in the table, for example sighup,hsm_device_error)
set -euo pipefail
cd "$(dirname "$0")/.."

duration=10m rate=0 json_file="" keep="" faults="" build_dir=build build=1 morwick_binary=""
while (($#)); do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --json) json_file=$(realpath -m "$2"); shift 2 ;;
    --keep) keep=$(realpath -m "$2"); shift 2 ;;
    --faults) faults=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --morwick) morwick_binary=$(realpath "$2"); shift 2 ;;
    -h | --help) sed -n '2,38p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
duration_s=$(python3 - "$duration" <<'PY'
import re, sys
text = sys.argv[1]
parts = re.fullmatch(r"(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s?)?", text)
if not text or not parts:
    sys.exit(f"--duration {text}: write it as 60s, 30m, 1h or 1m30s")
h, m, s = (int(g or 0) for g in parts.groups())
print(h * 3600 + m * 60 + s)
PY
)
# The intermediate's lifetime. The emulator dates intermediates 5 minutes back and
# renewal falls at two thirds of the validity, so an intermediate of L seconds is
# renewed (2L - 300) / 3 seconds after it was issued: every 2 minutes in the long form
# (five minutes or more), which leaves 3.5 minutes for a refused renewal (retried 30 s
# later) or a stalled control plane; after about 33 s in a short run.
if ((duration_s >= 300)); then form=--long-form lifetime_s=330; else form="" lifetime_s=200; fi

if ((build)); then
  cmake --preset default >/dev/null
  cmake --build "$build_dir" -j2 --target morwick kova-emulator fake-oidc loadgen \
    morwick_fake_pkcs11 >&2
fi
source scripts/local-ca.sh
morwick=${morwick_binary:-$build_dir/src/app/morwick}
emulator=$build_dir/tools/kova/kova-emulator
local_ca_begin soak
local_ca_token

# The OIDC provider whose tokens the TLS APIs accept; its key signs the load's tokens.
"$build_dir/tools/oidc/fake-oidc" --port 0 --subject loadgen --audience morwick \
  --lifetime "$((duration_s + 600))s" --cert-file "$work/oidc-ca.pem" \
  --key-file "$work/oidc-key.pem" --control-socket "$work/oidc-control.sock" \
  >"$work/oidc.out" 2>"$work/oidc.log" &
local_ca_track $!
for _ in $(seq 100); do grep -q '^token:' "$work/oidc.out" && break; sleep 0.1; done
issuer=$(sed -n 's/^issuer: *//p' "$work/oidc.out")
jwks=$(sed -n 's/^jwks_uri: *//p' "$work/oidc.out")
kid=$(sed -n 's/^signing key: .*(key id \(.*\))$/\1/p' "$work/oidc.out")
oidc_token=$(sed -n '/^token:/{n;p}' "$work/oidc.out")
[ -n "$oidc_token" ] || { cat "$work/oidc.log" >&2; echo "the OIDC provider did not start" >&2; exit 2; }

local_ca_validity=PT${lifetime_s}S
local_ca_emulator_flags=(--control-socket "$work/kova-control.sock" --report-superseded-issuers)
local_ca_emulator "[{\"name\": \"loadgen\", \"issuer\": \"$issuer\", \"jwksUri\": \"$jwks\",
  \"subjects\": [\"loadgen\"], \"allowedPolicyIds\": [\"policy-web\"]}]"

# Debian's python3 has the grpc module.
status=0
/usr/bin/python3 bench/soak/soak.py --work "$work" --duration-s "$duration_s" $form \
  --lifetime-s "$lifetime_s" --rate "$rate" --json "$json_file" --faults "$faults" \
  --morwick "$morwick" \
  --loadgen "$build_dir/bench/loadgen" \
  --module "$(realpath "$build_dir/test/fakes/pkcs11/libmorwick_fake_pkcs11.so")" \
  --kova-url "$url" --client-id "$client_id" --sa-key "$key" --root-ca "$root_ca" \
  --oidc-root "$work/oidc-ca.pem" --oidc-issuer "$issuer" --oidc-key "$work/oidc-key.pem" \
  --oidc-kid "$kid" --oidc-token "$oidc_token" --pin "$pin" --corpora fuzz/corpus || status=$?
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$work"/*.log "$work"/timeline-*.jsonl "$work"/loadgen-*.json "$work"/*.yaml "$keep"/ \
    2>/dev/null || true
  [ -z "$json_file" ] || [ ! -f "$json_file" ] || cp "$json_file" "$keep"/
fi
exit "$status"
