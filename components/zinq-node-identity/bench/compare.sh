#!/usr/bin/env bash
# Decrypting a 1 MiB age file: zinq-age-decrypt against `age -d` (Debian package age) on the
# same file and key, each as a whole process (read key and file, decrypt, write the plaintext),
# best wall-clock time of several runs and, when `perf` is there, mean CPU time (steadier on a
# shared machine). The file is made by `age -r`, so this also checks that
# our reader takes the tool's output byte for byte.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-node-identity/zinq-age-decrypt"
runs=${AGE_COMPARE_RUNS:-30}

if ! command -v age > /dev/null || ! command -v age-keygen > /dev/null; then
  echo "age not installed (Debian package age); skipping the comparison"
  exit 0
fi
if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
age-keygen -o "$tmp/key.txt" 2> /dev/null
head -c $((1 << 20)) /dev/urandom > "$tmp/plain.bin"
age -r "$(age-keygen -y "$tmp/key.txt")" -o "$tmp/file.age" "$tmp/plain.bin"

if ! "$ours" "$tmp/key.txt" "$tmp/file.age" | cmp -s - "$tmp/plain.bin"; then
  echo "zinq-age-decrypt does not give back the plaintext" >&2
  exit 1
fi

time_us() {
  local start end
  start=$EPOCHREALTIME
  "$@" > /dev/null
  end=$EPOCHREALTIME
  echo $(( 10#${end//[.,]/} - 10#${start//[.,]/} ))
}

# Alternate the two so that load from elsewhere on the machine hits both alike.
age_us= our_us=
for ((i = 0; i < runs; i++)); do
  t=$(time_us age -d -i "$tmp/key.txt" "$tmp/file.age")
  if [[ -z $age_us || $t -lt $age_us ]]; then age_us=$t; fi
  t=$(time_us "$ours" "$tmp/key.txt" "$tmp/file.age")
  if [[ -z $our_us || $t -lt $our_us ]]; then our_us=$t; fi
done
awk -v a="$age_us" -v o="$our_us" 'BEGIN {
  printf "age decryption of a 1 MiB file, best of runs (whole process):\n"
  printf "  age -d            %8d us\n", a
  printf "  zinq-age-decrypt  %8d us\n", o
  printf "  speed zinq / age  %8.2f\n", a / o
}'

# CPU time of each process (task-clock), mean of the runs.
if command -v perf > /dev/null && perf stat -x, -e task-clock true > /dev/null 2>&1; then
  cpu_ms() {
    perf stat -x, -r "$runs" -e task-clock "$@" 2>&1 > /dev/null | awk -F, '/task-clock/ {print $1}'
  }
  age_ms=$(cpu_ms age -d -i "$tmp/key.txt" "$tmp/file.age")
  our_ms=$(cpu_ms "$ours" "$tmp/key.txt" "$tmp/file.age")
  awk -v a="$age_ms" -v o="$our_ms" 'BEGIN {
    printf "same, mean CPU time (perf task-clock):\n"
    printf "  age -d            %8.2f ms\n", a
    printf "  zinq-age-decrypt  %8.2f ms\n", o
    printf "  speed zinq / age  %8.2f\n", a / o
  }'
fi
