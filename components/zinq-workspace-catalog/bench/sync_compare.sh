#!/usr/bin/env bash
# The workspace sync beside cbor2.loads in one run: a sweep of 10 scripted peers x 1,000
# workspace-query items into a catalog of 10,000 (profiles folded per second, in memory and
# over the encrypted stores) over python3-cbor2 decoding the very item payloads the peers send
# (goal >= 1x); and one peer's reconciliation at 1,000 and 10,000 workspaces (goal: at most 12x
# the time for 10x the workspaces).
# Usage: sync_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-workspace-catalog/zinq-workspace-catalog-bench"
python=/usr/bin/python3

if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
if ! "$python" -c 'import cbor2' 2> /dev/null; then
  echo "python3-cbor2 not installed; skipping the workspace sync comparison"
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
TMPDIR=$tmp ZINQ_WORKSPACE_SYNC_BENCH_DUMP=$tmp "$ours" --benchmark_repetitions="${SYNC_BENCH_RUNS:-3}" \
  --benchmark_format=json > "$tmp/ours.json"

"$python" - "$tmp" <<'PY'
import json, os, struct, sys, timeit
import cbor2
folder = sys.argv[1]
runs = [r for r in json.load(open(os.path.join(folder, "ours.json")))["benchmarks"]
        if r.get("run_type") == "iteration"]
failed = [f'{r["name"]}: {r.get("error_message")}' for r in runs if r.get("error_occurred")]
if failed:
    sys.exit("benchmark failed: " + "; ".join(failed))

def values_of(prefix, key):
    values = [r[key] for r in runs if r["run_name"] == prefix]
    if not values:
        sys.exit(f"no runs of {prefix}")
    return values

data, payloads, at = open(os.path.join(folder, "items.bin"), "rb").read(), [], 0
while at < len(data):
    (n,) = struct.unpack_from("<I", data, at)
    payloads.append(data[at + 4:at + 4 + n])
    at += 4 + n
assert len(payloads) == 10_000, len(payloads)
sample = cbor2.loads(payloads[0])
assert "profile" in sample and "workspace_id" in sample["profile"], sample

def load_all():
    for p in payloads:
        cbor2.loads(p)

print(f"Workspace sync, 10 peers x 1,000 items ({len(data) / len(payloads):.0f} bytes an item):")
print(f"  {'run':8} {'cbor2.loads/s':>14} {'folded/s mem':>14} {'ratio':>7} "
      f"{'folded/s stored':>16} {'ratio':>7}")
memory = values_of("BM_SweepTenPeers/stored:0/real_time", "items_per_second")
stored = values_of("BM_SweepTenPeers/stored:1/real_time", "items_per_second")
for i, (m, s) in enumerate(zip(memory, stored)):
    # Timed beside each run of ours, best of five passes over the 10,000 payloads.
    loads = len(payloads) / min(timeit.repeat(load_all, number=1, repeat=5))
    print(f"  {i + 1:<8} {loads:>14,.0f} {m:>14,.0f} {m / loads:>7.2f} "
          f"{s:>16,.0f} {s / loads:>7.2f}")
print("  goal: folded/s over cbor2.loads/s >= 1")

print("Reconciliation of one peer (1 in 100 of its workspaces no longer reported):")
for flag, label in (("0", "in memory"), ("1", "stored")):
    small = values_of(f"BM_ReconcilePeer/workspaces:1000/stored:{flag}", "real_time")
    large = values_of(f"BM_ReconcilePeer/workspaces:10000/stored:{flag}", "real_time")
    for i, (a, b) in enumerate(zip(small, large)):
        print(f"  {label:9} run {i + 1}: 1,000: {a:,.1f} us  10,000: {b:,.1f} us  "
              f"growth {b / a:.2f}x")
print("  goal: growth <= 12x for 10x the workspaces")
PY
