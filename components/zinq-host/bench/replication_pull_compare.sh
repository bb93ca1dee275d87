#!/usr/bin/env bash
# A workspace pull over 127.0.0.1 into a packfile store beside the endpoint's own stream and
# beside one awaited put at a time, in one run of zinq-host-bench: MB/s of each and the two
# ratios (goals: pull >= 0.5x the stream, pull >= 5x the awaited puts); and the same pull into a
# put that keeps nothing, which tells the store's share of the time from the rest of the road.
# Usage: replication_pull_compare.sh BUILD_DIR   (ZINQ_PULL_BENCH_QUADS sets the size)
set -euo pipefail
build_dir=${1:-build-bench}
bench=$(realpath "$build_dir/components/zinq-host/zinq-host-bench")
[[ -x $bench ]] || { echo "missing $bench" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
runs='EndpointOneStream|PullIntoPackfile|PullStoringNothing|OneAwaitedPut'
"$bench" --benchmark_filter="^BM_($runs)/" --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
names = ("BM_PullIntoPackfile", "BM_EndpointOneStream", "BM_OneAwaitedPut",
         "BM_PullStoringNothing")
for name in names:
    if name not in runs or runs[name].get("error_occurred") or "MB_per_s" not in runs[name]:
        sys.exit(f"{name} failed: {runs.get(name, {}).get('error_message', 'no figure')}")
pull, stream, put, road = (runs[name]["MB_per_s"] for name in names)
blocks = int(runs["BM_PullIntoPackfile"]["blocks"])
print(f"pull into packfile: {pull:.1f} MB/s ({blocks} blocks); "
      f"endpoint one stream: {stream:.1f} MB/s; one awaited put at a time: {put:.1f} MB/s")
print(f"pull / stream {pull / stream:.2f}x (goal >= 0.5x); "
      f"pull / awaited puts {pull / put:.2f}x (goal >= 5x)")
print(f"pull storing nothing: {road:.1f} MB/s, {road / stream:.2f}x the stream "
      f"(the pull into the store runs at {pull / road:.2f}x of it)")
PY
