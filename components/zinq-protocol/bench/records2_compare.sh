#!/usr/bin/env bash
# Decode throughput of the largest workspace and task answers beside Python's cbor2 (its C decoder) on
# the same bytes: a workspace list of 1,000 profiles, a task list of 10,000 tasks and 10,000
# mixed workspace requests (all 32 operations).
# Our figure is the Google Benchmark rate of the full typed decode (validation of every IRI,
# id and field included); cbor2's is cbor2.loads to plain Python values, best of several runs.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-protocol/zinq-protocol-bench"
python=/usr/bin/python3

if ! "$python" -c 'import cbor2' 2> /dev/null; then
  echo "python3-cbor2 not installed; skipping the record comparison"
  exit 0
fi
if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ZINQ_RECORDS_BENCH_DUMP=$tmp "$ours" --benchmark_filter='BM_Decode(WorkspaceList1000Profiles|TaskList10000Tasks|WorkspaceRequests10000Mixed)' \
  --benchmark_min_time=1 --benchmark_format=json > "$tmp/ours.json"

"$python" - "$tmp" <<'PY'
import json, os, sys, timeit, cbor2
folder = sys.argv[1]
ours = {b["name"]: b["bytes_per_second"] / 1e6 for b in json.load(open(os.path.join(folder, "ours.json")))["benchmarks"]}
print("Record decode, MB/s (same bytes; cbor2.loads is the C decoder to Python values):")
print(f"  {'payload':32} {'bytes':>10} {'zinq':>10} {'cbor2':>10} {'zinq/cbor2':>11}")
for name, file in (("BM_DecodeWorkspaceList1000Profiles", "workspace_list.cbor"), ("BM_DecodeTaskList10000Tasks", "task_list.cbor"),
                   ("BM_DecodeWorkspaceRequests10000Mixed", "workspace_requests.cbor")):
    data = open(os.path.join(folder, file), "rb").read()
    runs = max(3, int(2e8 // len(data)))
    best = min(timeit.repeat(lambda: cbor2.loads(data), number=1, repeat=runs))
    theirs = len(data) / best / 1e6
    print(f"  {file:32} {len(data):>10} {ours[name]:>10.1f} {theirs:>10.1f} {ours[name] / theirs:>11.2f}")
PY
