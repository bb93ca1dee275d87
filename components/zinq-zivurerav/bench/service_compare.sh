#!/usr/bin/env bash
# The custody service over QUIC on loopback beside the disk's own limit: durable puts and gets
# per second of 4 KiB and 64 KiB blocks, one at a time and 64 in flight, the store's batched
# puts in process, and dd writing blocks of the same sizes with oflag=dsync (each block one
# synchronous write) into the same temporary folder. Goal: 64 puts of 4 KiB in flight beat
# dd's synchronous 4 KiB writes.
# Usage: service_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench="$build_dir/components/zinq-zivurerav/zinq-zivurerav-service-bench"
if [[ ! -x $bench ]]; then
  echo "missing $bench (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
python=$(command -v /usr/bin/python3 || command -v python3)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

dd_rate() {
  local size=$1 count=$2 start end
  start=$EPOCHREALTIME
  dd if=/dev/zero of="$tmp/dd.bin" bs="$size" count="$count" oflag=dsync status=none
  end=$EPOCHREALTIME
  rm -f "$tmp/dd.bin"
  awk -v c="$count" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", c / (e - s) }'
}

dd_4k=$(dd_rate 4096 2000)
dd_64k=$(dd_rate 65536 1000)
TMPDIR=$tmp "$bench" --benchmark_format=json > "$tmp/service.json" 2> /dev/null

"$python" - "$tmp/service.json" "$dd_4k" "$dd_64k" <<'PY'
import json, sys
runs = {b["name"].split("/min_time")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
dd = {4096: float(sys.argv[2]), 65536: float(sys.argv[3])}
rate = lambda name: runs[name]["items_per_second"] if name in runs else float("nan")
print("Custody service over QUIC on loopback, durable, beside dd oflag=dsync (operations per second):")
print(f"  {'block':>6}  {'dd dsync':>9}  {'put x1':>8}  {'put x64':>8}  {'x64/dd':>7}"
      f"  {'get x1':>8}  {'get x64':>8}  {'store batch of 64':>17}")
for size in (4096, 65536):
    p1, p64 = rate(f"BM_QuicPut/{size}/1"), rate(f"BM_QuicPut/{size}/64")
    g1, g64 = rate(f"BM_QuicGet/{size}/1"), rate(f"BM_QuicGet/{size}/64")
    store = rate(f"BM_StoreBatchedPut/{size}")
    print(f"  {size // 1024:>4}Ki  {dd[size]:>9.0f}  {p1:>8.0f}  {p64:>8.0f}  {p64 / dd[size]:>7.2f}"
          f"  {g1:>8.0f}  {g64:>8.0f}  {store:>17.0f}")
goal = rate("BM_QuicPut/4096/64") > dd[4096]
print(f"Goal (64 puts of 4 KiB in flight above dd's synchronous 4 KiB writes): {'met' if goal else 'missed'}")
PY
