#!/usr/bin/env bash
# scripts/fuzz.sh TARGET|all [SECONDS]
#
# Builds the fuzz targets with clang 16 and libFuzzer under ASan and UBSan (the
# "fuzz" preset, in build-fuzz/) and fuzzes TARGET, or every target in turn, for
# SECONDS each (default 600). New inputs go to build-fuzz/corpus/<name>/; at the
# end those that add coverage are merged into fuzz/corpus/<name>/ (commit them).
# A finding stops the target and is left in build-fuzz/findings/<name>/; see
# fuzz/README.md for what to do with it. The machine is shared: run it under
# `nice -n 19`. FUZZ_JOBS (default 1) runs that many fuzzing processes at once.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# < 1 || $# > 2)); then
  echo "usage: scripts/fuzz.sh TARGET|all [SECONDS]" >&2
  echo "targets: $(ls fuzz/*_fuzz.cc | sed 's|fuzz/||; s|_fuzz.cc||' | tr '\n' ' ')" >&2
  exit 2
fi
target=$1
seconds=${2:-600}
jobs=${FUZZ_JOBS:-1}

# clang and its fuzzing and sanitizer runtimes are not needed by the normal build.
if ! command -v clang++-16 >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-16-dev 2>/dev/null |
  grep -q 'install ok installed'; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
fi

if [[ $target == all ]]; then
  targets=$(ls fuzz/*_fuzz.cc | sed 's|fuzz/||; s|_fuzz.cc||')
elif [[ -f fuzz/${target}_fuzz.cc ]]; then
  targets=$target
else
  echo "fuzz.sh: no target $target (fuzz/${target}_fuzz.cc)" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j"${BUILD_JOBS:-2}" --target $(for t in $targets; do echo "${t}_fuzz"; done)

# Stack traces name functions and lines.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  for s in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v "$s") && break; fi
  done
fi

status=0
summary=()
for t in $targets; do
  bin=build-fuzz/fuzz/${t}_fuzz
  work=build-fuzz/corpus/$t
  findings=build-fuzz/findings/$t
  log=build-fuzz/logs/$t.log
  mkdir -p "$work" "$findings" "$(dirname "$log")" "fuzz/corpus/$t"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
    -artifact_prefix="$findings/")
  if [[ -f fuzz/$t.dict ]]; then args+=(-dict="fuzz/$t.dict"); fi
  if ((jobs > 1)); then args+=(-fork="$jobs" -ignore_crashes=0); fi
  echo "fuzz.sh: $t for ${seconds}s (log: $log)" >&2
  rc=0
  "$bin" "${args[@]}" "$work" "fuzz/corpus/$t" </dev/null >"$log" 2>&1 || rc=$?
  # The inputs that add coverage to the committed corpus.
  "$bin" -merge=1 "fuzz/corpus/$t" "$work" </dev/null >>"$log" 2>&1 || true
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -oE '(DONE|pulse|NEW|REDUCE|INITED) +cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 |
    sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+)/cov \1, ft \2/')
  if ((rc != 0)); then
    status=1
    summary+=("$t: FINDING (exit $rc), see $log and $findings/")
  else
    summary+=("$t: ${execs:-?} runs, ${rate:-?} runs/s, ${cov:-coverage ?}, corpus $(ls "fuzz/corpus/$t" | wc -l) files")
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
