#!/usr/bin/env bash
# DELETE/INSERT WHERE rewriting the 100k quads of one predicate in a state of 1M: rewritten
# quads per second of ours (zinq-statement-pipeline-bench, BM_ModifyRewrite100kOf1M) beside
# python3-rdflib's Graph.update of the same statement over the same triples, as a ratio of
# rates (the goal is 20x). The graph's loading is not timed on either side. Ours is the mean of
# repeated updates on forks of one state; the first update of that state, which also reads its
# pages and index nodes from the blocks, is printed beside it.
# Usage: update_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench="$build_dir/components/zinq-statement-pipeline/zinq-statement-pipeline-bench"
[ -x "$bench" ] || { echo "update_compare.sh: $bench not built" >&2; exit 1; }
python=/usr/bin/python3
if ! "$python" -c 'import rdflib' 2>/dev/null; then
  echo "python3-rdflib not installed: comparison skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --benchmark_filter='BM_ModifyRewrite100kOf1M' --benchmark_format=json > "$work/ours.json"
cat > "$work/rewrite.py" <<'PY'
import os, sys, time
from rdflib import Graph, Literal, URIRef
n = int(sys.argv[1])
g = Graph()
subjects = [URIRef('http://x/s%d' % i) for i in range(n // 10)]
predicates = [URIRef('http://x/p%d' % i) for i in range(10)]
for i in range(n):
    g.add((subjects[i // 10], predicates[i % 10], Literal('v%d' % i)))
start = time.perf_counter()
g.update('DELETE { ?s <http://x/p0> ?o } INSERT { ?s <http://x/p0> "rewritten" } '
         'WHERE { ?s <http://x/p0> ?o }')
elapsed = time.perf_counter() - start
rewritten = len(list(g.triples((None, predicates[0], Literal('rewritten')))))
print(rewritten, elapsed, flush=True)
# Tearing down a graph of a million triples takes rdflib longer than the update; leave it out,
# so that it does not run on beside whatever is measured next.
os._exit(0)
PY
read -r rewritten seconds < <("$python" "$work/rewrite.py" 1000000)
"$python" - "$work/ours.json" "$rewritten" "$seconds" <<'PY'
import json, sys
ours = json.load(open(sys.argv[1]))['benchmarks'][0]
rewritten, seconds = int(sys.argv[2]), float(sys.argv[3])
ms = ours['real_time'] if ours['time_unit'] == 'ms' else ours['real_time'] / 1e6
# Of wall time (the benchmark uses real time), as rdflib's is.
our_rate = ours['items_per_second']
their_rate = rewritten / seconds
print('DELETE/INSERT WHERE, 100k of 1M quads: zinq %.1f ms (%.0f quads/s); '
      'rdflib Graph.update %.1f ms (%.0f quads/s); ratio %.1fx (goal 20x)'
      % (ms, our_rate, seconds * 1e3, their_rate, our_rate / their_rate))
first = ours.get('first_update_ms')
if first:
    print('  first update of the state (pages and nodes read from the blocks): zinq %.1f ms, '
          'ratio %.1fx' % (first, seconds * 1e3 / first))
PY
