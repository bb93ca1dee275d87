#!/usr/bin/env bash
# Branch replication and the workspace query's fan-out (zinq-network-replication-bench), each
# beside its reference from the same binary and the same run:
#  - 100 pushed commits of 10 MiB, to a decoding sink and to the real branch handler, beside
#    the endpoint bench's single-stream loopback transfer (goal >= 0.7);
#  - the catch-up walk over 1,000 commits beside batched custody gets of the same blocks
#    (goal >= 0.8);
#  - a workspace query fanned out to 8 peers beside 1 peer (goal: latency at most 2x).
# Usage: replication_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-network/zinq-network-replication-bench"
if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$ours" --benchmark_format=json > "$tmp/ours.json"

/usr/bin/python3 - "$tmp/ours.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))['benchmarks']
failed = [f"{b['name']}: {b.get('error_message')}" for b in runs if b.get('error_occurred')]
if failed:
    sys.exit("benchmark failed: " + "; ".join(failed))
def short(name):
    return '/'.join(p for p in name.split('/')
                    if p not in ('real_time', 'manual_time') and not p.startswith('iterations:'))
by_name = {short(b['name']): b for b in runs}
def get(name, key):
    return by_name.get(name, {}).get(key, 0)
def ratio(a, b):
    return a / b if b else 0
bare = get('BM_EndpointOneStream', 'bytes_per_second') / 1e6
for arg, label in ((0, 'decoding sink'), (1, 'branch handler')):
    push = get(f'BM_PushCommits/{arg}', 'bytes_per_second') / 1e6
    print(f"push 100 x 10 MiB to a {label}: {push:,.0f} MB/s   endpoint one stream: "
          f"{bare:,.0f} MB/s   ratio {ratio(push, bare):.2f} (goal >= 0.7)")
walk = get('BM_CatchUpWalk', 'items_per_second')
gets = get('BM_CustodyBatchedGets', 'items_per_second')
print(f"catch-up walk, 1,000 commits: {walk:,.0f} blocks/s   batched custody gets: "
      f"{gets:,.0f} blocks/s   ratio {ratio(walk, gets):.2f} (goal >= 0.8)")
pull = get('BM_PullWalk', 'items_per_second')
print(f"  the same walk as a pull answers it (blocks copied): {pull:,.0f} blocks/s   "
      f"ratio {ratio(pull, gets):.2f}")
chain = get('BM_CatchUpCommitChain', 'items_per_second')
if chain:
    print(f"  of it, the commit chain read one block after another: {chain:,.0f} commits/s "
          f"({1000 / chain * 1e3:.1f} ms of the walk's {5000 / walk * 1e3 if walk else 0:.1f} ms)")
def ms(name):
    b = by_name.get(name, {})
    scale = {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[b.get('time_unit', 'ms')]
    return b.get('real_time', 0) * scale
one, eight = ms('BM_WorkspaceQueryFanOut/1'), ms('BM_WorkspaceQueryFanOut/8')
print(f"workspace query, 8 peers: {eight:.2f} ms   1 peer: {one:.2f} ms   "
      f"ratio {ratio(eight, one):.2f} (goal <= 2.0)")
PY
