#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need;
# --package adds what scripts/package.sh needs, --image what scripts/build-image.sh
# needs. Idempotent: when everything is present it returns without touching apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl
  libyaml-cpp-dev
  nlohmann-json3-dev
  libre2-dev
  libboost1.81-all-dev
  libcurl4-openssl-dev curl
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  prometheus-cpp-dev
  zlib1g-dev
  libcli11-dev
  libfmt-dev
  libcap-dev
  libsystemd-dev
  libp11-kit-dev
  # The ACME server's embedded store, and the client of its shared PostgreSQL store.
  libsqlite3-dev
  libpq-dev
  softhsm2
  # A second PKCS#11 implementation (its software token) for the HSM tests.
  opencryptoki
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  ccache
  # Checks of the deployment files: promtool for the alerting rules.
  prometheus
  # Build-time code generation (the AWS regional certificate table).
  python3
  # Independent peers used by the tests: JOSE, PKCS#11 and gRPC clients.
  python3-jwt python3-jwcrypto python3-yaml opensc python3-grpcio python3-grpc-tools
  # The ACME clients of the end-to-end tests and of bench/acme_orders.sh, and the
  # PostgreSQL server that the shared store's tests start.
  certbot python3-acme
  postgresql
)

# The Debian package (scripts/package.sh) needs the packaging tools as well; the
# container image script (scripts/build-image.sh) its image tools.
for arg in "$@"; do
  case "$arg" in
    --package) PACKAGES+=(dpkg-dev debhelper lintian help2man man-db) ;;
    --image) PACKAGES+=(mmdebstrap umoci) ;;
    *) echo "unknown option: $arg (known: --package, --image)" >&2; exit 2 ;;
  esac
done

# kubectl, the independent Kubernetes client of the tests, may already come
# from another package; Debian's kubernetes-client is installed only when absent.
if ! command -v kubectl >/dev/null 2>&1; then PACKAGES+=(kubernetes-client); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
