#!/usr/bin/env bash
# `zinq --json workspace list` over 20,000 reports of the workspace query (10,000 workspaces,
# each reported twice), served by zinq-stub-node on 127.0.0.1, beside
# `jq -c -s 'unique_by(.workspace_id)[]'` over the same reports as JSON lines. Both are whole
# processes (zinq: start, connect, read, merge, write). The two outputs hold the same rows. Best
# of several runs.
# Usage: list_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:-build-bench}" && pwd)
zinq="$build_dir/components/zinq-cli/zinq"
feed="$build_dir/components/zinq-cli/zinq-workspace-feed"
stub="$build_dir/components/zinq-client-quic/zinq-stub-node"
runs=${LIST_COMPARE_RUNS:-5}
workspaces=10000

if ! command -v jq > /dev/null; then
  echo "jq not installed; skipping the comparison"
  exit 0
fi
for exe in "$zinq" "$feed" "$stub"; do
  if [[ ! -x $exe ]]; then
    echo "missing $exe (build with -DZINQ_BUILD_BENCH=ON)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
stub_pid=
cleanup() {
  if [[ -n $stub_pid ]]; then
    kill "$stub_pid" 2> /dev/null || true
    wait "$stub_pid" 2> /dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
"$feed" "$workspaces" "$tmp"
mkdir -p "$tmp/home" "$tmp/work"
"$stub" "$tmp/script.json" > "$tmp/ready" &
stub_pid=$!
for ((i = 0; i < 600; i++)); do
  [[ -s $tmp/ready ]] && break
  sleep 0.05
done
ticket=$(jq -r .ticket < "$tmp/ready")

ours() {
  (cd "$tmp/work" && HOME="$tmp/home" "$zinq" --ticket "$ticket" --json workspace list)
}
theirs() { jq -c -s 'unique_by(.workspace_id)[]' < "$tmp/reports.jsonl"; }

ours > "$tmp/ours.jsonl"
theirs > "$tmp/theirs.jsonl"
if ! cmp -s <(sort "$tmp/ours.jsonl") <(sort "$tmp/theirs.jsonl"); then
  echo "zinq and jq disagree on the rows" >&2
  exit 1
fi
if [[ $(wc -l < "$tmp/ours.jsonl") -ne $workspaces ]]; then
  echo "zinq printed $(wc -l < "$tmp/ours.jsonl") rows, not $workspaces" >&2
  exit 1
fi

time_us() {
  local start end
  start=$EPOCHREALTIME
  "$@" > /dev/null
  end=$EPOCHREALTIME
  echo $(( 10#${end//[.,]/} - 10#${start//[.,]/} ))
}

jq_us= our_us=
for ((i = 0; i < runs; i++)); do
  t=$(time_us theirs)
  if [[ -z $jq_us || $t -lt $jq_us ]]; then jq_us=$t; fi
  t=$(time_us ours)
  if [[ -z $our_us || $t -lt $our_us ]]; then our_us=$t; fi
done
awk -v j="$jq_us" -v o="$our_us" -v n="$workspaces" 'BEGIN {
  printf "%d workspaces reported twice (%d reports), best of runs:\n", n, 2 * n
  printf "  jq -c -s unique_by(.workspace_id)      %8d us\n", j
  printf "  zinq --json workspace list (stub node) %8d us\n", o
  printf "  zinq time / jq time %7.2f\n", o / j
}'
