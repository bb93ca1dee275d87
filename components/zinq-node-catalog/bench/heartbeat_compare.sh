#!/usr/bin/env bash
# Heartbeats applied per second across eight gossiping nodes (one process, one runtime thread)
# beside one core's Ed25519 verifications as `openssl speed ed25519` counts them (its
# single-process verify/s, taken just before and just after our run, the mean of the two), so
# that load from elsewhere on the machine hits both alike. Every applied heartbeat was verified
# once by the node that applied it.
# Usage: heartbeat_compare.sh BENCH_BUILD_DIR   (HEARTBEAT_OPENSSL_SECONDS: openssl's time)
set -euo pipefail
build_dir=${1:-build-bench}
seconds=${HEARTBEAT_OPENSSL_SECONDS:-5}
ours="$build_dir/components/zinq-node-catalog/zinq-node-catalog-heartbeat-bench"

if ! command -v openssl > /dev/null; then
  echo "openssl not installed; skipping the heartbeat comparison"
  exit 0
fi
if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The machine-readable line is "+F6:<n>:<bits>:Ed25519:<sign/s>:<verify/s>".
openssl speed -mr -seconds "$seconds" ed25519 2> /dev/null | grep '^+F6:' > "$tmp/before.txt"
"$ours" --benchmark_format=json > "$tmp/ours.json"
openssl speed -mr -seconds "$seconds" ed25519 2> /dev/null | grep '^+F6:' > "$tmp/after.txt"

python3 - "$tmp" <<'PY'
import json, os, sys
tmp = sys.argv[1]
def verify_rate(name):
    fields = open(os.path.join(tmp, name)).read().split(":")
    return float(fields[5])
before, after = verify_rate("before.txt"), verify_rate("after.txt")
openssl = (before + after) / 2
bench = json.load(open(os.path.join(tmp, "ours.json")))["benchmarks"][0]
if bench.get("error_occurred") or "items_per_second" not in bench:
    sys.exit(f"benchmark failed: {bench.get('error_message', 'no figure')}")
ours = bench["items_per_second"]
print("Heartbeats applied per second, 8 nodes on one thread, beside one core's Ed25519 verifies:")
print(f"  openssl verify/s       {before:8.0f} before, {after:8.0f} after, mean {openssl:8.0f}")
print(f"  heartbeats applied/s   {ours:8.0f}   (lost-heartbeat waits: {bench['stalls']:.0f})")
print(f"  applied/verify         {ours / openssl:8.2f}   (goal >= 0.30)")
PY
