#!/usr/bin/env bash
# BLAKE3 against b3sum, single-threaded, on the same 64 MiB file: each side runs as a whole
# process (open the file, hash it, print the digest), best wall-clock time of several runs.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-core/zinq-blake3-file"
runs=${BLAKE3_COMPARE_RUNS:-15}

if ! command -v b3sum > /dev/null; then
  echo "b3sum not installed (Debian package b3sum); skipping the comparison"
  exit 0
fi
if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
file="$tmp/input.bin"
head -c $((64 << 20)) /dev/urandom > "$file"

# Wall-clock microseconds of one run of "$@".
time_us() {
  local start end
  start=$EPOCHREALTIME
  "$@" > /dev/null
  end=$EPOCHREALTIME
  echo $(( 10#${end//[.,]/} - 10#${start//[.,]/} ))
}

want=$(b3sum --num-threads 1 --no-names "$file")
got=$("$ours" "$file")
if [[ $want != "$got" ]]; then
  echo "digest mismatch: b3sum $want, zinq $got" >&2
  exit 1
fi

# Alternate the two so that load from elsewhere on the machine hits both alike.
b3_us= our_us=
for ((i = 0; i < runs; i++)); do
  t=$(time_us b3sum --num-threads 1 --no-names "$file")
  if [[ -z $b3_us || $t -lt $b3_us ]]; then b3_us=$t; fi
  t=$(time_us "$ours" "$file")
  if [[ -z $our_us || $t -lt $our_us ]]; then our_us=$t; fi
done
mb=$((64 << 20))
awk -v b="$b3_us" -v o="$our_us" -v n="$mb" 'BEGIN {
  printf "BLAKE3 over 64 MiB, one thread, best of runs (whole process):\n"
  printf "  b3sum --num-threads 1  %8.1f MB/s\n", n / b
  printf "  zinq                   %8.1f MB/s\n", n / o
  printf "  zinq speed / b3sum speed %6.2f  (higher is better for zinq; both sides do the same work)\n", b / o
}'
