#!/usr/bin/env bash
# The endpoint's stream throughput and round trips against the same benchmark built from an
# earlier commit of this tree (the figures before the network hardening, by default), both in
# Release, run alternately several times; best figure of each side, and their ratio.
# Usage: compare.sh BENCH_BUILD_DIR   (ENDPOINT_BENCH_BASELINE=<git ref> picks the baseline)
set -euo pipefail
build_dir=${1:-build-bench}
baseline=${ENDPOINT_BENCH_BASELINE:-2409d85}
runs=${ENDPOINT_BENCH_RUNS:-3}
filter=${ENDPOINT_BENCH_FILTER:-BM_OneStream|BM_ParallelStreams|BM_RoundTrips}
ours="$build_dir/components/zinq-endpoint/zinq-endpoint-bench"

if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
if ! git rev-parse --verify -q "$baseline^{commit}" > /dev/null; then
  echo "baseline $baseline is not in this repository; skipping the comparison"
  exit 0
fi

# The baseline's sources and its own Release build of the benchmark, kept between runs.
base_dir="$build_dir/endpoint-baseline"
base_src="$base_dir/src-$(git rev-parse --short "$baseline")"
if [[ ! -d $base_src ]]; then
  mkdir -p "$base_src"
  git archive "$baseline" | tar -x -C "$base_src"
fi
base_build="$base_src/build-bench"
(
  export CCACHE_BASEDIR="$PWD/$base_src" CCACHE_NOHASHDIR=true
  cmake -S "$base_src" -B "$base_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZINQ_BUILD_TESTS=OFF -DZINQ_BUILD_BENCH=ON > /dev/null
  cmake --build "$base_build" -j "${JOBS:-3}" --target zinq-endpoint-bench > /dev/null
)
theirs="$base_build/components/zinq-endpoint/zinq-endpoint-bench"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Alternate the two so that load from elsewhere on the machine hits both alike.
for ((i = 0; i < runs; i++)); do
  "$theirs" --benchmark_filter="$filter" --benchmark_format=json > "$tmp/base-$i.json"
  "$ours" --benchmark_filter="$filter" --benchmark_format=json > "$tmp/ours-$i.json"
done

python3 - "$tmp" "$runs" "$baseline" <<'PY'
import json, sys
tmp, runs, baseline = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def best(side):
    out = {}
    for i in range(runs):
        for b in json.load(open(f"{tmp}/{side}-{i}.json"))["benchmarks"]:
            if "bytes_per_second" in b:
                value, unit = b["bytes_per_second"] / 1e6, "MB/s"
            elif "items_per_second" in b:
                value, unit = b["items_per_second"], "round trips/s"
            else:
                continue
            name = b["name"].split("/real_time")[0]
            if name not in out or value > out[name][0]:
                out[name] = (value, unit)
    return out
base, ours = best("base"), best("ours")
print(f"endpoint benchmark, best of {runs} runs, this tree against {baseline}:")
print(f"  {'benchmark':28} {'before':>12} {'now':>12} {'unit':14} {'ratio':>6}")
for name, (value, unit) in ours.items():
    if name not in base:
        continue
    before = base[name][0]
    print(f"  {name:28} {before:12.1f} {value:12.1f} {unit:14} {value / before:6.2f}")
PY
