#!/usr/bin/env bash
# The import's MB/s into a node that discards the bytes (the whole `import` body: connect,
# request, 32 MiB in 64 KiB chunks, answer) beside the endpoint's own one-stream MB/s (32 MiB
# on one stream of a connection made beforehand, zinq-endpoint-bench's BM_OneStream), the two
# run alternately in this script: at least 0.8 times. Best run of each side.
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
  "$ours" --benchmark_filter='^BM_ImportToDiscardingNode' --benchmark_format=json > "$work/import-$i.json"
done
/usr/bin/python3 - "$work" <<'PY'
import glob, json, sys
def rates(pattern):
    out = []
    for path in sorted(glob.glob(pattern)):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") == "iteration" and "error_occurred" not in b:
                out.append(b["bytes_per_second"] / 1e6)
    return out
work = sys.argv[1]
imports, streams = rates(f"{work}/import-*.json"), rates(f"{work}/stream-*.json")
if not imports or not streams:
    sys.exit("import_compare: a benchmark gave no figure")
print("import into a discarding node: " + ", ".join(f"{r:.0f}" for r in imports) + " MB/s; "
      "endpoint one stream: " + ", ".join(f"{r:.0f}" for r in streams) + " MB/s")
print(f"best import {max(imports):.0f} MB/s over best one stream {max(streams):.0f} MB/s: "
      f"ratio {max(imports) / max(streams):.2f} (anchor >= 0.8)")
PY
