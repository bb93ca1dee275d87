#!/usr/bin/env bash
# The property-rule fixpoint on a tree of 100,000 transitive edges: closure triples per second of
# ours (zinq-executor-bench, BM_FixpointTransitiveTree) beside two python3 scripts over the same
# tree, as ratios of rates: one on python3-rdflib (the closure kept in an rdflib Graph, each pass
# joining the new triples through Graph.triples), one on plain sets of tuples.
# Usage: fixpoint_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench="$build_dir/components/zinq-executor/zinq-executor-bench"
[ -x "$bench" ] || { echo "fixpoint_compare.sh: $bench not built" >&2; exit 1; }
python=/usr/bin/python3
[ -x "$python" ] || { echo "python3 not installed"; exit 0; }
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
cat > "$work/tree_rdflib.py" <<'PY'
import sys, time
from rdflib import Graph, URIRef
n = int(sys.argv[1])
p = URIRef('http://bench/partOf')
g = Graph()
for i in range(1, n + 1):
    g.add((URIRef('http://bench/n%d' % i), p, URIRef('http://bench/n%d' % ((i - 1) // 2))))
start = time.perf_counter()
delta = list(g.triples((None, p, None)))
while delta:
    new = set()
    for s, _, o in delta:
        for _, _, z in g.triples((o, p, None)):
            if (s, p, z) not in g:
                new.add((s, p, z))
    for t in new:
        g.add(t)
    delta = list(new)
print(len(g), time.perf_counter() - start)
PY
read -r py_triples py_seconds < <("$python" "$work/tree.py" 100000)
if "$python" -c 'import rdflib' 2>/dev/null; then
  read -r rdf_triples rdf_seconds < <("$python" "$work/tree_rdflib.py" 100000)
else
  echo "python3-rdflib not installed (Debian package python3-rdflib)"
  rdf_triples=0 rdf_seconds=1
fi
"$python" - "$work/ours.json" "$py_triples" "$py_seconds" "$rdf_triples" "$rdf_seconds" <<'PY'
import json, sys
ours = [b for b in json.load(open(sys.argv[1]))['benchmarks'] if b['run_type'] == 'iteration'][0]
rate = ours['triples_per_s']
py_rate = int(sys.argv[2]) / float(sys.argv[3])
print('closure triples: ours %d, python %s' % (ours['closure_triples'], sys.argv[2]))
print('ours   %.0f triples/s (%.0f ms)' % (rate, ours['real_time']))
print('python %.0f triples/s (%.0f ms)' % (py_rate, float(sys.argv[3]) * 1000))
print('ratio  %.1fx over plain python' % (rate / py_rate))
if int(sys.argv[4]) > 0:
    rdf_rate = int(sys.argv[4]) / float(sys.argv[5])
    print('rdflib %.0f triples/s (%.0f ms, %s triples)' % (rdf_rate, float(sys.argv[5]) * 1000, sys.argv[4]))
    print('ratio  %.1fx over rdflib' % (rate / rdf_rate))
PY
