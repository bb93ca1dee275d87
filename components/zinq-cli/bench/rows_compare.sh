#!/usr/bin/env bash
# 100,000 workspace JSON rows: zinq-workspace-rows (the client's row writer; its own figure is
# the time of serialising and writing rows it has already made) against `jq -c .` re-serialising
# the same rows (whole process: reading, parsing, writing). Best of several runs, in rows/s.
# Usage: rows_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-cli/zinq-workspace-rows"
runs=${ROWS_COMPARE_RUNS:-5}
rows=100000

if ! command -v jq > /dev/null; then
  echo "jq not installed; skipping the comparison"
  exit 0
fi
if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$ours" "$rows" > "$tmp/rows.json" 2> /dev/null
jq -c . < "$tmp/rows.json" > "$tmp/back.json"
if ! cmp -s "$tmp/rows.json" "$tmp/back.json"; then
  echo "jq -c . changed the rows" >&2
  exit 1
fi

time_us() {
  local start end
  start=$EPOCHREALTIME
  "$@" < "$tmp/rows.json" > /dev/null
  end=$EPOCHREALTIME
  echo $(( 10#${end//[.,]/} - 10#${start//[.,]/} ))
}

jq_us= our_us= our_whole_us=
for ((i = 0; i < runs; i++)); do
  t=$(time_us jq -c .)
  if [[ -z $jq_us || $t -lt $jq_us ]]; then jq_us=$t; fi
  start=$EPOCHREALTIME
  t=$("$ours" "$rows" 2>&1 > /dev/null)
  end=$EPOCHREALTIME
  whole=$(( 10#${end//[.,]/} - 10#${start//[.,]/} ))
  if [[ -z $our_us || $t -lt $our_us ]]; then our_us=$t; fi
  if [[ -z $our_whole_us || $whole -lt $our_whole_us ]]; then our_whole_us=$whole; fi
done
awk -v j="$jq_us" -v o="$our_us" -v w="$our_whole_us" -v n="$rows" 'BEGIN {
  printf "%d workspace JSON rows, best of runs:\n", n
  printf "  jq -c . (whole process)               %8d us  %10.0f rows/s\n", j, n / (j / 1e6)
  printf "  workspace_row_serialize (rows only)   %8d us  %10.0f rows/s\n", o, n / (o / 1e6)
  printf "  zinq-workspace-rows (whole process)   %8d us  %10.0f rows/s\n", w, n / (w / 1e6)
  printf "  speed zinq rows / jq %7.2f\n", j / o
}'
