#!/usr/bin/env bash
# The wall time of `zinq client query --help` (the whole command tree built with its long help
# texts, then printed) beside `jq --help`, each started alone 50 times: the median of each and
# their ratio. Goal: zinq within 2x jq's time, so that the start does not grow with the tree.
# Usage: help_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$(realpath "$build_dir")/components/zinq-cli/zinq"
runs=${HELP_COMPARE_RUNS:-50}

if ! command -v jq > /dev/null; then
  echo "jq not installed; skipping the help comparison"
  exit 0
fi
if [[ ! -x $ours ]]; then
  echo "missing $ours (build the zinq target in the bench build)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
mkdir -p "$HOME" "$tmp/work"
cd "$tmp/work"

# The median wall time in microseconds of `runs` starts of the command.
median_us() {
  local i start end
  local -a times=()
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$@" > /dev/null 2>&1
    end=$EPOCHREALTIME
    times+=($(( (${end/./} - ${start/./}) )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

"$ours" client query --help > /dev/null  # warm the page cache
jq --help > /dev/null
zinq_us=$(median_us "$ours" client query --help)
jq_us=$(median_us jq --help)
awk -v z="$zinq_us" -v j="$jq_us" -v n="$runs" 'BEGIN {
  printf "zinq client query --help: %.2f ms  jq --help: %.2f ms  (median of %d)  ratio %.2fx (goal <= 2x)\n",
         z / 1000, j / 1000, n, z / j }'
