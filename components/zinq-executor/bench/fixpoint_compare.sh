#!/usr/bin/env bash
# The property-rule fixpoint on a tree of 100,000 transitive edges: closure triples per second of
# ours (zinq-executor-bench, BM_FixpointTransitiveTree) beside a python3 script of the plain
# loop over the same tree (sets of tuples; each pass joins the new triples with an index by
# subject), as a ratio of rates.
# Usage: fixpoint_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench="$build_dir/components/zinq-executor/zinq-executor-bench"
[ -x "$bench" ] || { echo "fixpoint_compare.sh: $bench not built" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 not installed"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --benchmark_filter='BM_FixpointTransitiveTree' --benchmark_format=json > "$work/ours.json"
cat > "$work/tree.py" <<'PY'
import sys, time
n = int(sys.argv[1])
p = 'http://bench/partOf'
edges = {('http://bench/n%d' % i, p, 'http://bench/n%d' % ((i - 1) // 2)) for i in range(1, n + 1)}
start = time.perf_counter()
current = set(edges)
delta = set(edges)
objects = {}
for s, _, o in current:
    objects.setdefault(s, set()).add(o)
while delta:
    new = set()
    for s, _, o in delta:
        for z in objects.get(o, ()):
            t = (s, p, z)
            if t not in current:
                new.add(t)
    for s, _, o in new:
        objects[s].add(o)
    current |= new
    delta = new
closure = sorted(current)
print(len(closure), time.perf_counter() - start)
PY
read -r py_triples py_seconds < <(python3 "$work/tree.py" 100000)
python3 - "$work/ours.json" "$py_triples" "$py_seconds" <<'PY'
import json, sys
ours = [b for b in json.load(open(sys.argv[1]))['benchmarks'] if b['run_type'] == 'iteration'][0]
rate = ours['triples_per_s']
py_rate = int(sys.argv[2]) / float(sys.argv[3])
print('closure triples: ours %d, python %s' % (ours['closure_triples'], sys.argv[2]))
print('ours   %.0f triples/s (%.0f ms)' % (rate, ours['real_time']))
print('python %.0f triples/s (%.0f ms)' % (py_rate, float(sys.argv[3]) * 1000))
print('ratio  %.1fx' % (rate / py_rate))
PY
