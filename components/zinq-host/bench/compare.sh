#!/usr/bin/env bash
# The start-up cost of zinq-host beside openssl's: 200 runs of `zinq-host version` and 200 of
# `openssl version` in one script, time per run of each and their ratio (goal: at most 1.5x).
# Then one `zinq-host init` end to end against zinq-zivurerav on loopback under a temporary
# HOME (secret, directories, env file, manifest, the custodian found on the discovery socket,
# the host workspace's genesis stored with it), timed.
# Usage: compare.sh BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
host=$(realpath "$build_dir/components/zinq-host/zinq-host")
zivurerav=$(realpath "$build_dir/components/zinq-zivurerav/zinq-zivurerav")
for exe in "$host" "$zivurerav"; do
  [[ -x $exe ]] || { echo "missing $exe" >&2; exit 1; }
done
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }

# The two programs run in turns, so that both see the same load of a shared machine.
interleaved_ms() {  # interleaved_ms <runs>: "host_ms openssl_ms" per run
  local runs=$1 i t0 t1 t2 sum_host=0 sum_openssl=0
  for ((i = 0; i < runs; i++)); do
    t0=$EPOCHREALTIME
    "$host" version >/dev/null
    t1=$EPOCHREALTIME
    openssl version >/dev/null
    t2=$EPOCHREALTIME
    sum_host=$(awk -v a="$sum_host" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.6f", a + e - s }')
    sum_openssl=$(awk -v a="$sum_openssl" -v s="$t1" -v e="$t2" 'BEGIN { printf "%.6f", a + e - s }')
  done
  awk -v h="$sum_host" -v o="$sum_openssl" -v n="$runs" 'BEGIN { printf "%.3f %.3f\n", h * 1000 / n, o * 1000 / n }'
}

"$host" version >/dev/null  # warm the page cache for both
openssl version >/dev/null
read -r host_ms openssl_ms < <(interleaved_ms 200)
awk -v h="$host_ms" -v o="$openssl_ms" 'BEGIN {
  printf "zinq-host version: %.3f ms per run; openssl version: %.3f ms per run; ratio %.2fx (goal <= 1.5x)\n", h, o, h / o }'

tmp=$(mktemp -d)
zpid=
cleanup() {
  if [[ -n $zpid ]]; then kill "$zpid" 2>/dev/null || true; wait "$zpid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME ZINQ_NODE_SECRET ZINQ_ZIVURERAV_ENDPOINT ZINQ_QUIC_PORT || true
mkdir -p "$tmp/home" && mkdir -m 700 "$tmp/run"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run ZINQ_DATA_DIR=$tmp/data
"$zivurerav" serve --data-dir "$tmp/zdata" --quic-port 0 --bind-addr 127.0.0.1 >"$tmp/z.log" 2>&1 &
zpid=$!
for _ in $(seq 100); do grep -q "zivurerav ready" "$tmp/z.log" && break; sleep 0.1; done
start=$EPOCHREALTIME
"$host" init --output json >/dev/null
end=$EPOCHREALTIME
awk -v s="$start" -v e="$end" 'BEGIN { printf "zinq-host init end to end against the local custodian: %.0f ms\n", (e - s) * 1000 }'
