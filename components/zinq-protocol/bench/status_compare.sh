#!/usr/bin/env bash
# Node profiles and heartbeats beside outside tools, one thread each, on the same machine at
# the same time (runs alternate, best of each kept):
#   profiles encoded and decoded per second  vs  Python's cbor2.dumps / cbor2.loads on the
#                                                 same profile bytes (python3-cbor2)
#   heartbeats signed and verified per second vs  `openssl speed ed25519` sign/s and verify/s
# Our heartbeat figures include the whole message: CBOR reading and writing, the key's
# curve-point check (remembered for recently seen keys; a second verify line gives the rate
# when every key is new) and the signature. Goal: verified heartbeats >= 0.8 x openssl's
# verify/s. openssl speed and Google Benchmark both divide by CPU time.
# Usage: status_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench="$build_dir/components/zinq-protocol/zinq-protocol-bench"
runs=${STATUS_COMPARE_RUNS:-5}
python=/usr/bin/python3

if [[ ! -x $bench ]]; then
  echo "missing $bench (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
if ! command -v openssl > /dev/null || ! $python -c 'import cbor2' 2> /dev/null; then
  echo "openssl or python3-cbor2 not installed; skipping the comparison"
  exit 0
fi

# Every side runs on the same CPU, one after the other, so that a busy neighbour slows all alike.
pin=()
if command -v taskset > /dev/null; then pin=(taskset -c "$(($(nproc) - 1))"); fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

best() {  # best(current, candidate): the larger rate
  awk -v a="${1:-0}" -v b="$2" 'BEGIN { print (b > a ? b : a) }'
}

enc= dec= sign= verify= many= py_dumps= py_loads= ossl_sign= ossl_verify=
for ((i = 0; i < runs; i++)); do
  ZINQ_STATUS_BENCH_DIR=$tmp "${pin[@]}" "$bench" --benchmark_filter='^BM_(Profile|Heartbeat)' \
    --benchmark_min_time=1 --benchmark_format=json > "$tmp/ours.json" 2> /dev/null
  read -r e d s v m < <($python - "$tmp/ours.json" << 'PY'
import json, sys
rates = {b["name"]: b["items_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
print(rates["BM_ProfileEncode"], rates["BM_ProfileDecode"], rates["BM_HeartbeatSign"],
      rates["BM_HeartbeatVerify"], rates["BM_HeartbeatVerifyManySenders"])
PY
  )
  enc=$(best "$enc" "$e") dec=$(best "$dec" "$d") sign=$(best "$sign" "$s") verify=$(best "$verify" "$v")
  many=$(best "$many" "$m")

  read -r pd pl < <("${pin[@]}" $python - "$tmp/profile.cbor" << 'PY'
import sys, timeit, cbor2
data = open(sys.argv[1], "rb").read()
value = cbor2.loads(data)
assert cbor2.dumps(value) == data, "cbor2 does not write our bytes back"
def rate(fn):
    n = 2000
    return n / min(timeit.repeat(fn, number=n, repeat=3))
print(rate(lambda: cbor2.dumps(value)), rate(lambda: cbor2.loads(data)))
PY
  )
  py_dumps=$(best "$py_dumps" "$pd") py_loads=$(best "$py_loads" "$pl")

  read -r os ov < <("${pin[@]}" openssl speed -seconds 2 ed25519 2> /dev/null | awk '/Ed25519/ { print $(NF-1), $NF }')
  ossl_sign=$(best "$ossl_sign" "$os") ossl_verify=$(best "$ossl_verify" "$ov")
done

bytes=$(stat -c %s "$tmp/profile.cbor")
awk -v enc="$enc" -v dec="$dec" -v pd="$py_dumps" -v pl="$py_loads" -v s="$sign" -v v="$verify" -v m="$many" \
    -v os="$ossl_sign" -v ov="$ossl_verify" -v bytes="$bytes" 'BEGIN {
  printf "Node profile (%d bytes), one thread, best of runs:\n", bytes
  printf "  encode  zinq %10.0f/s   cbor2.dumps %10.0f/s   ratio %.1fx\n", enc, pd, enc / pd
  printf "  decode  zinq %10.0f/s   cbor2.loads %10.0f/s   ratio %.1fx\n", dec, pl, dec / pl
  printf "Heartbeat, one thread, best of runs:\n"
  printf "  sign    zinq %10.0f/s   openssl sign/s   %10.0f/s   ratio %.2f\n", s, os, s / os
  printf "  verify  zinq %10.0f/s   openssl verify/s %10.0f/s   ratio %.2f (goal >= 0.80)\n", v, ov, v / ov
  printf "  verify, 256 senders in turn (every key checked)\n"
  printf "          zinq %10.0f/s   openssl verify/s %10.0f/s   ratio %.2f\n", m, ov, m / ov
}'
