#!/usr/bin/env bash
# scripts/build-profile.sh [BUILD-DIR] [COUNT]
#
# Where build time goes, from Ninja's log of BUILD-DIR (default build/): the COUNT
# (default 20) heaviest steps of the latest build of each output, then the seconds
# spent compiling, by top-level folder, and in all. Each step's time is its wall time;
# with -j2 on two otherwise idle cores that is the processor time it took. For a
# fresh-clone figure, build from scratch without the cache:
#   rm -rf build && CCACHE_DISABLE=1 cmake --preset default && CCACHE_DISABLE=1 cmake --build build -j2
set -euo pipefail
dir=${1:-build}
count=${2:-20}
log=$dir/.ninja_log
[[ -f $log ]] || { echo "build-profile.sh: no $log (build first)" >&2; exit 2; }
# Later lines of the log describe later builds: keep the last line of each output.
awk -v count="$count" '
  NR == 1 { next }
  { seconds[$4] = ($2 - $1) / 1000 }
  END {
    for (out in seconds) {
      if (out !~ /\.o$/) continue
      split(out, parts, "/")
      area[parts[1]] += seconds[out]
      total += seconds[out]
      steps++
    }
    for (out in seconds) printf "%8.1f s  %s\n", seconds[out], out | "sort -rn | head -" count
    close("sort -rn | head -" count)
    printf "\ncompiling, by folder (%d steps):\n", steps
    for (a in area) printf "%8.1f s  %s\n", area[a], a | "sort -rn"
    close("sort -rn")
    printf "%8.1f s  in all\n", total
  }' "$log"
