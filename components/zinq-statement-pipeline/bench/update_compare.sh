#!/usr/bin/env bash
# DELETE/INSERT WHERE rewriting the 100k quads of one predicate in a state of 1M: rewritten
# quads per second of ours (zinq-statement-pipeline-bench, BM_ModifyRewrite100kOf1M) beside
# python3-rdflib's Graph.update of the same statement over the same triples, as a ratio of
# rates (the goal is 20x), over a few rounds run in turns (UPDATE_COMPARE_ROUNDS, 3). The
# graph's loading is not timed on either side. Ours is the mean of repeated updates on forks of
# one state; the first update of that state, which also reads its pages and index nodes from
# the blocks, is printed beside it.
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
# The host's speed drifts within minutes, so the two run in turns, a few rounds, and the
# ratio is that of the medians (each round's is printed too).
rounds=${UPDATE_COMPARE_ROUNDS:-3}
for round in $(seq 1 "$rounds"); do
  "$bench" --benchmark_filter='BM_ModifyRewrite100kOf1M' --benchmark_format=json \
    > "$work/ours$round.json"
  "$python" "$work/rewrite.py" 1000000 > "$work/theirs$round.txt"
done
"$python" - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
ours_ms, their_ms, firsts = [], [], []
rewritten = 0
for r in range(1, rounds + 1):
    ours = json.load(open('%s/ours%d.json' % (work, r)))['benchmarks'][0]
    # Of wall time (the benchmark uses real time), as rdflib's is.
    ms = ours['real_time'] if ours['time_unit'] == 'ms' else ours['real_time'] / 1e6
    rewritten, seconds = open('%s/theirs%d.txt' % (work, r)).read().split()
    rewritten = int(rewritten)
    ours_ms.append(ms)
    their_ms.append(float(seconds) * 1e3)
    if ours.get('first_update_ms'):
        firsts.append(ours['first_update_ms'])
    print('  round %d: zinq %.1f ms, rdflib %.1f ms, ratio %.1fx'
          % (r, ms, their_ms[-1], their_ms[-1] / ms))
ms, theirs = statistics.median(ours_ms), statistics.median(their_ms)
print('DELETE/INSERT WHERE, %d of 1M quads, medians of %d rounds: zinq %.1f ms (%.0f quads/s); '
      'rdflib Graph.update %.1f ms (%.0f quads/s); ratio %.1fx (goal 20x)'
      % (rewritten, rounds, ms, rewritten / ms * 1e3, theirs, rewritten / theirs * 1e3,
         theirs / ms))
if firsts:
    first = statistics.median(firsts)
    print('  first update of the state (pages and nodes read from the blocks): zinq %.1f ms, '
          'ratio %.1fx' % (first, theirs / first))
PY
