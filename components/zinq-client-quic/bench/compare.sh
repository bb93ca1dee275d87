#!/usr/bin/env bash
# The client's two ratios against their anchors: connect_to_node through the discovery socket
# plus one request beside a bare Endpoint::connect plus the same request (at most 1.5 times),
# and 200 exchanges on a new connection each beside 200 on one cached connection (at least 5
# times slower). Best of a few repetitions of each.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
exe="$build_dir/components/zinq-client-quic/zinq-client-quic-bench"
if [[ ! -x $exe ]]; then
  echo "missing $exe (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
cases='BM_ConnectToNodeViaSocket|BM_BareConnect|BM_CachedConnection|BM_NewConnectionEach'
"$exe" --benchmark_filter="$cases" \
  --benchmark_repetitions="${CLIENT_BENCH_RUNS:-3}" --benchmark_format=json > "$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
best = {}
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    name = r["run_name"]
    best[name] = min(best.get(name, float("inf")), r["real_time"])
socket, bare = best["BM_ConnectToNodeViaSocket"], best["BM_BareConnect"]
cached, fresh = best["BM_CachedConnection"], best["BM_NewConnectionEach"]
print(f"connect_to_node via socket + request: {socket:.2f} ms; bare connect + request: {bare:.2f} ms; "
      f"ratio {socket / bare:.2f} (anchor <= 1.5)")
print(f"200 exchanges, cached connection: {cached:.1f} ms; new connection each: {fresh:.1f} ms; "
      f"{fresh / cached:.1f} times faster cached (anchor >= 5)")
PY
