#!/usr/bin/env bash
# A property path closure from a bound node, `<n0> :p* ?x`: nodes/s of ours (zinq-executor-bench,
# BM_Closure*) beside python3-rdflib's Graph.query on chains of the same shape, as a ratio of
# nodes/s. rdflib's closure nests one generator per step, so its cost grows with the square of
# the chain: the 100,000-node chain runs under a time limit (PATH_COMPARE_TIMEOUT seconds, 300
# by default) and, when it is cut off, the limit gives a bound on rdflib's rate instead.
# Usage: path_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench="$build_dir/components/zinq-executor/zinq-executor-bench"
[ -x "$bench" ] || { echo "path_compare.sh: $bench not built" >&2; exit 1; }
python=/usr/bin/python3
if ! "$python" -c 'import rdflib' 2>/dev/null; then
  echo "python3-rdflib not installed (Debian package python3-rdflib)"
  exit 0
fi
timeout_s=${PATH_COMPARE_TIMEOUT:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --benchmark_filter='BM_Closure' --benchmark_format=json > "$work/ours.json"

cat > "$work/rdflib_chain.py" <<'PY'
import sys, time, threading
from rdflib import Graph, URIRef
sys.setrecursionlimit(10_000_000)
threading.stack_size(1 << 30)
def main():
    n = int(sys.argv[1])
    g = Graph()
    p = URIRef('http://bench/p')
    nodes = [URIRef('http://bench/n%d' % i) for i in range(n)]
    for i in range(n - 1):
        g.add((nodes[i], p, nodes[i + 1]))
    g.query('SELECT ?x { <http://bench/n1> <http://bench/p> ?x }')  # parser warm-up
    start = time.perf_counter()
    rows = len(list(g.query('SELECT ?x { <http://bench/n0> <http://bench/p>* ?x }')))
    print(rows, time.perf_counter() - start)
t = threading.Thread(target=main)
t.start()
t.join()
PY

"$python" - "$work/ours.json" > "$work/ours.txt" <<'PY'
import json, sys
runs = {b['name']: b for b in json.load(open(sys.argv[1]))['benchmarks']}
for name, b in runs.items():
    print(name, b['nodes/s'], b['nodes/query'], b['first_run_rss_MiB'], b['peak_rss_MiB'])
PY
echo "ours (zinq-executor-bench, warm page cache):"
while read -r name rate nodes first rss; do
  printf '  %-32s %9.0f nodes/s %8.0f nodes/query  first run +%5.0f MiB  peak RSS %5.0f MiB (process)\n' \
    "$name" "$rate" "$nodes" "$first" "$rss"
done < "$work/ours.txt"
ours_100k=$(awk '$1 ~ /Chain100k/ {print $2}' "$work/ours.txt")

echo "python3-rdflib $("$python" -c 'import rdflib; print(rdflib.__version__)'), Graph.query, same query:"
for nodes in 10000 100000; do
  if out=$(timeout "$timeout_s" "$python" "$work/rdflib_chain.py" "$nodes"); then
    read -r rows seconds <<< "$out"
    rate=$(awk -v r="$rows" -v s="$seconds" 'BEGIN {printf "%.0f", r / s}')
    printf '  chain of %6d nodes: %8d rows in %8.2f s = %10s nodes/s\n' "$nodes" "$rows" "$seconds" "$rate"
  else
    rate=$(awk -v n="$nodes" -v t="$timeout_s" 'BEGIN {printf "%.0f", n / t}')
    printf '  chain of %6d nodes: not done after %d s: below %s nodes/s\n' "$nodes" "$timeout_s" "$rate"
    bound="at least "
  fi
  rdflib_rate=$rate
done
awk -v ours="$ours_100k" -v theirs="$rdflib_rate" -v bound="${bound:-}" \
  'BEGIN {printf "ratio on the 100,000-node chain, ours / rdflib nodes/s: %s%.0fx\n", bound, ours / theirs}'
