#!/usr/bin/env bash
# The alerting rules are valid and behave as their unit tests say (promtool).
set -euo pipefail
rules_dir="$1/deploy/prometheus"
if ! command -v promtool >/dev/null 2>&1; then
  echo "SKIP: promtool is missing (Debian package prometheus; scripts/install-deps.sh installs it)"
  exit 77
fi
promtool check rules "$rules_dir/morwick-alerts.yaml"
promtool test rules "$rules_dir/morwick-alerts.test.yaml"
