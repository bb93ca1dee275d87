#!/usr/bin/env bash
# The node's logs and task services through their real handlers over loopback QUIC
# (zinq-network-node-services-bench), beside outside anchors, in one run:
#  - the history of a log directory of LOGS_MB MB of JSON log files (node.log*), beside
#    `jq -c . node.log*` over the same files (goal: our time at or below jq's);
#  - the history of a full 100,000-event ring (events/s and MB/s received; no outside tool);
#  - task `Get` round trips on one connection beside the endpoint bench's bare round trip
#    (BM_RoundTrips of zinq-endpoint-bench, goal >= 0.8) and beside an echo service on the
#    bench's own endpoints.
# Each measurement runs RUNS times, ours and its anchor alternately; the best of each counts.
# Usage: logs_compare.sh BENCH_BUILD_DIR   Settings (environment): LOGS_MB (200), LOGS_RUNS (2).
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-network/zinq-network-node-services-bench"
endpoint_bench="$build_dir/components/zinq-endpoint/zinq-endpoint-bench"
for exe in "$ours" "$endpoint_bench"; do
  [[ -x $exe ]] || { echo "missing $exe (build with -DZINQ_BUILD_BENCH=ON)" >&2; exit 1; }
done
command -v jq > /dev/null || { echo "logs_compare.sh: jq not installed; skipping"; exit 0; }
megabytes=${LOGS_MB:-200}
runs=${LOGS_RUNS:-2}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$ours" --write-logs "$tmp/logs" "$megabytes"
now() { date +%s.%N; }
for ((i = 0; i < runs; i++)); do
  start=$(now)
  jq -c . "$tmp"/logs/node.log* > /dev/null
  end=$(now)
  LC_ALL=C awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }' >> "$tmp/jq.txt"
  ZINQ_LOGS_BENCH_DIR="$tmp/logs" "$ours" --benchmark_filter='BM_Logs' \
    --benchmark_format=json > "$tmp/logs-$i.json"
  "$endpoint_bench" --benchmark_filter='BM_RoundTrips' --benchmark_format=json \
    > "$tmp/endpoint-$i.json"
  "$ours" --benchmark_filter='BM_TaskGet|BM_Echo' --benchmark_format=json > "$tmp/task-$i.json"
done
read -r lines bytes < <(cat "$tmp"/logs/node.log* | wc -lc)

/usr/bin/python3 - "$tmp" "$runs" "$lines" "$bytes" <<'PY'
import json, sys
tmp, runs, lines, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def load(prefix):
    out = {}
    for i in range(runs):
        for b in json.load(open(f"{tmp}/{prefix}-{i}.json"))['benchmarks']:
            if b.get('error_occurred'):
                print(f"{b['name']}: {b.get('error_message')}")
                continue
            out.setdefault(b['name'], []).append(b)
    return out
def seconds(b):
    return b['real_time'] * {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}[b.get('time_unit', 'ns')]
def best(runs_of, key):
    return max(r.get(key, 0) for r in runs_of) if runs_of else 0
logs, endpoint, task = load('logs'), load('endpoint'), load('task')
jq = [float(l) for l in open(f"{tmp}/jq.txt") if l.strip()]
jq_best = min(jq)
jq_runs = ', '.join(f'{s:.2f} s' for s in jq)
print(f"log files: {lines:,} lines, {size / 1e6:.1f} MB; jq runs {jq_runs}")
files = logs.get('BM_LogsFileHistory/real_time', [])
if files:
    ours_best = min(seconds(r) for r in files)
    print(f"file history: runs {', '.join(f'{seconds(r):.2f} s' for r in files)}; "
          f"{lines / ours_best:,.0f} events/s, {size / 1e6 / ours_best:.1f} MB/s of files, "
          f"{best(files, 'bytes_per_second') / 1e6:.1f} MB/s received")
    print(f"  jq -c .: {lines / jq_best:,.0f} lines/s, {size / 1e6 / jq_best:.1f} MB/s; "
          f"ours over jq (time ratio jq/ours): {jq_best / ours_best:.2f} (goal >= 1)")
ring = logs.get('BM_LogsRingHistory/real_time', [])
if ring:
    ring_runs = ', '.join(f'{seconds(r) * 1e3:.0f} ms' for r in ring)
    print(f"ring history (100,000 events): runs {ring_runs}; "
          f"{best(ring, 'items_per_second'):,.0f} events/s, "
          f"{best(ring, 'bytes_per_second') / 1e6:.1f} MB/s received")
get = best(task.get('BM_TaskGetRoundTrips/real_time', []), 'items_per_second')
bare = best(endpoint.get('BM_RoundTrips/real_time', []), 'items_per_second')
echo = best(task.get('BM_EchoRoundTrips/real_time', []), 'items_per_second')
print(f"task Get: {get:,.0f} round trips/s; endpoint bare round trip {bare:,.0f}/s; "
      f"ratio {get / bare if bare else 0:.2f} (goal >= 0.8)")
print(f"  echo service on the same endpoints: {echo:,.0f}/s; task Get over echo "
      f"{get / echo if echo else 0:.2f}")
PY
