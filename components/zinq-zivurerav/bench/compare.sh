#!/usr/bin/env bash
# Durable puts of the custody store beside the disk's own limit: dd writing blocks of the same
# sizes with oflag=dsync (every block one synchronous write) into the same temporary folder in
# which the store benchmark keeps its files.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench="$build_dir/components/zinq-zivurerav/zinq-zivurerav-bench"
if [[ ! -x $bench ]]; then
  echo "missing $bench (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
python=$(command -v /usr/bin/python3 || command -v python3)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Synchronous writes per second of `count` blocks of `size` bytes.
dd_rate() {
  local size=$1 count=$2 start end
  start=$EPOCHREALTIME
  dd if=/dev/zero of="$tmp/dd.bin" bs="$size" count="$count" oflag=dsync status=none
  end=$EPOCHREALTIME
  rm -f "$tmp/dd.bin"
  awk -v c="$count" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", c / (e - s) }'
}

dd_4k=$(dd_rate 4096 2000)
dd_256k=$(dd_rate 262144 400)

TMPDIR=$tmp "$bench" --benchmark_filter='^BM_Put' --benchmark_format=json \
  > "$tmp/puts.json" 2> /dev/null
"$python" - "$tmp/puts.json" "$dd_4k" "$dd_256k" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
dd = {4096: float(sys.argv[2]), 262144: float(sys.argv[3])}
print("Durable puts against dd oflag=dsync on the same disk (writes per second):")
print(f"  {'block':>7}  {'dd dsync':>9}  {'put':>9}  {'put/dd':>7}  {'batch of 16':>12}  {'batch/dd':>8}")
for size in (4096, 262144):
    single = runs[f"BM_Put/{size}/real_time"]["items_per_second"]
    batch = runs[f"BM_PutBatch/{size}/16/real_time"]["items_per_second"]
    print(f"  {size // 1024:>5}Ki  {dd[size]:>9.0f}  {single:>9.0f}  {single / dd[size]:>7.2f}"
          f"  {batch:>12.0f}  {batch / dd[size]:>8.2f}")
PY
