#!/usr/bin/env bash
# The import's MB/s into a node that discards the bytes beside the endpoint's own one-stream
# MB/s (32 MiB on one stream of a connection made beforehand, zinq-endpoint-bench's
# BM_OneStream), the two run alternately in this script. The anchor (at least 0.8 times) is
# taken on a connected client (request, 32 MiB in 64 KiB chunks, answer), the endpoint
# figure's own scope; the whole command (client endpoint and connect included) is shown
# beside it. Best run of each.
# Usage: import_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-client-quic/zinq-client-quic-bench"
theirs="$build_dir/components/zinq-endpoint/zinq-endpoint-bench"
for exe in "$ours" "$theirs"; do
  if [[ ! -x $exe ]]; then
    echo "missing $exe (build with -DZINQ_BUILD_BENCH=ON)" >&2
    exit 1
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Alternated, so that load from elsewhere on the machine falls on both alike.
for ((i = 0; i < ${IMPORT_BENCH_RUNS:-3}; i++)); do
  "$theirs" --benchmark_filter='^BM_OneStream' --benchmark_format=json > "$work/stream-$i.json"
  "$ours" --benchmark_filter='^BM_ImportToDiscardingNode|^BM_ImportOnOpenConnection' \
    --benchmark_format=json > "$work/import-$i.json"
done
/usr/bin/python3 - "$work" <<'PY'
import glob, json, sys
def rates(pattern, name):
    out = []
    for path in sorted(glob.glob(pattern)):
        for b in json.load(open(path))["benchmarks"]:
            if (b.get("run_type") == "iteration" and "error_occurred" not in b
                    and b["run_name"].split("/")[0] == name):
                out.append(b["bytes_per_second"] / 1e6)
    if not out:
        sys.exit(f"import_compare: {name} gave no figure")
    return out
work = sys.argv[1]
stream = rates(f"{work}/stream-*.json", "BM_OneStream")
connected = rates(f"{work}/import-*.json", "BM_ImportOnOpenConnection")
whole = rates(f"{work}/import-*.json", "BM_ImportToDiscardingNode")
show = lambda rs: ", ".join(f"{r:.0f}" for r in rs)
print(f"endpoint one stream: {show(stream)} MB/s")
print(f"import on a connected client: {show(connected)} MB/s; whole command: {show(whole)} MB/s")
print(f"best connected import {max(connected):.0f} MB/s over "
      f"best one stream {max(stream):.0f} MB/s: "
      f"ratio {max(connected) / max(stream):.2f} (anchor >= 0.8); "
      f"whole command {max(whole) / max(stream):.2f}")
PY
