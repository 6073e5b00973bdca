#!/usr/bin/env bash
# Installs dependencies, builds morwick and validates the shipped development example.
# Validation holds no keys, so memory locking (which needs CAP_IPC_LOCK) is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build build -j2 --target morwick >&2  # standard output carries only the YAML
exec build/src/app/morwick validate --disable-mlock -c deploy/examples/dev-file-unix-socket.yaml "$@"
