#!/usr/bin/env bash
# The inferred-workspace closures on LUBM-like data (1 and 10 universities with the univ-bench
# axioms) beside python3-rdflib on the same triples (dumped by zinq-reasoner-bench): inferred
# triples per second and peak resident size. The rdflib script keeps the closure in an rdflib
# Graph, with the schema's ancestors worked out once and each pass joining only the triples the
# pass before added (the RDFS rules, then the OWL property rules over the RDFS closure); its
# parse is timed apart. Ours: the closure steps alone, and the rebuilds end to end with the
# gathering alone to show where the rest goes. Each benchmark runs in its own process so that
# the peak size is its own.
# Usage: inferred_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench="$build_dir/components/zinq-reasoner/zinq-reasoner-bench"
[ -x "$bench" ] || { echo "inferred_compare.sh: $bench not built" >&2; exit 1; }
python=/usr/bin/python3
[ -x "$python" ] || { echo "python3 not installed"; exit 0; }
"$python" -c 'import rdflib' 2>/dev/null || { echo "python3-rdflib not installed (Debian package python3-rdflib)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for n in 1 10; do
  for b in Gather RdfsClosure OwlRlClosure WriteInferred RdfsRebuild OwlRlRebuild; do
    ZINQ_INFERRED_BENCH_DUMP="$work" "$bench" --benchmark_filter="BM_$b/$n/" \
      --benchmark_format=json > "$work/$b-$n.json"
  done
done

cat > "$work/closure_rdflib.py" <<'PY'
import resource, sys, time
from rdflib import Graph
from rdflib.namespace import OWL, RDF, RDFS
start = time.perf_counter()
g = Graph()
g.parse(sys.argv[1], format="nt")
parsed = time.perf_counter()
asserted = len(g)
TYPE = RDF.type

def parents(predicate):
    out = {}
    for s, o in g.subject_objects(predicate):
        out.setdefault(s, set()).add(o)
    return out

def ancestors(rel, x, memo):
    if x not in memo:
        seen, queue = [], [x]
        while queue:
            for p in rel.get(queue.pop(0), ()):
                if p not in seen:
                    seen.append(p)
                    queue.append(p)
        memo[x] = seen
    return memo[x]

sub_class, sub_property = parents(RDFS.subClassOf), parents(RDFS.subPropertyOf)
domain, range_ = parents(RDFS.domain), parents(RDFS.range)
class_memo, property_memo, rules_memo = {}, {}, {}

def property_rules(p):
    if p not in rules_memo:
        supers = ancestors(sub_property, p, property_memo)
        doms = {c for q in [p] + supers for c in domain.get(q, ())}
        rngs = {c for q in [p] + supers for c in range_.get(q, ())}
        rules_memo[p] = (supers, doms, rngs)
    return rules_memo[p]

delta = list(g)
while delta:
    new = []
    for s, p, o in delta:
        if p == TYPE:
            found = [(s, TYPE, c) for c in ancestors(sub_class, o, class_memo)]
        else:
            supers, doms, rngs = property_rules(p)
            found = [(s, q, o) for q in supers] + [(s, TYPE, d) for d in doms] + [(o, TYPE, r) for r in rngs]
        for t in found:
            if t not in g:
                g.add(t)
                new.append(t)
    delta = new
rdfs_done = time.perf_counter()
rdfs_total = len(g)

inverse = {}
for s, o in g.subject_objects(OWL.inverseOf):
    inverse.setdefault(s, set()).add(o)
    inverse.setdefault(o, set()).add(s)
symmetric = set(g.subjects(TYPE, OWL.SymmetricProperty))
transitive = set(g.subjects(TYPE, OWL.TransitiveProperty))
delta = list(g)
while delta:
    new = []
    for s, p, o in delta:
        found = [(o, q, s) for q in inverse.get(p, ())]
        if p in symmetric:
            found.append((o, p, s))
        if p in transitive:
            found += [(s, p, z) for z in g.objects(o, p)] + [(x, p, o) for x in g.subjects(p, s)]
        for t in found:
            if t not in g:
                g.add(t)
                new.append(t)
    delta = new
owl_done = time.perf_counter()
print(asserted, rdfs_total - asserted, len(g) - rdfs_total, parsed - start, rdfs_done - parsed,
      owl_done - rdfs_done, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
PY

for n in 1 10; do
  read -r asserted rdfs_inferred owl_inferred parse_s rdfs_s owl_s rss < <("$python" "$work/closure_rdflib.py" "$work/lubm-$n.nt")
  "$python" - "$work" "$n" "$asserted" "$rdfs_inferred" "$owl_inferred" "$parse_s" "$rdfs_s" "$owl_s" "$rss" <<'PY'
import json, sys
work, n = sys.argv[1], sys.argv[2]
asserted, rdfs_inferred, owl_inferred = (int(x) for x in sys.argv[3:6])
parse_s, rdfs_s, owl_s, rss = (float(x) for x in sys.argv[6:10])
def ours(name):
    runs = [b for b in json.load(open('%s/%s-%s.json' % (work, name, n)))['benchmarks'] if b['run_type'] == 'iteration']
    return runs[0]
print('-- %s universities: %d asserted IRI triples (ours, with the literal-object quads, %d)' % (n, asserted, ours('RdfsClosure')['asserted']))
rows = [
    ('rdfs closure', ours('RdfsClosure'), rdfs_inferred, rdfs_s),
    ('owl-rl closure (rdfs base + owl)', ours('OwlRlClosure'), rdfs_inferred + owl_inferred, rdfs_s + owl_s),
]
for label, b, inferred, seconds in rows:
    rate = b['inferred_per_s']
    theirs = inferred / seconds
    print('%-34s ours %9.0f inferred/s (%7.0f ms, %d inferred, peak %5.0f MiB)   rdflib %8.0f/s (%7.0f ms, %d, peak %5.0f MiB)   %.1fx'
          % (label, rate, b['real_time'], b['inferred'], b['peak_rss_mb'], theirs, seconds * 1000, inferred, rss, rate / theirs))
gather = ours('Gather')['real_time']
write = ours('WriteInferred')['real_time']
for label, name, closures in (('rdfs rebuild end to end', 'RdfsRebuild', ['RdfsClosure']),
                              ('owl-rl rebuild, rdfs one included', 'OwlRlRebuild', ['RdfsClosure', 'OwlRlClosure'])):
    b = ours(name)
    c = sum(ours(x)['real_time'] for x in closures)
    print('%-34s ours %9.0f inferred/s (%7.0f ms, peak %5.0f MiB): gathering %.0f ms, closure %.0f ms, the rest %.0f ms'
          % (label, b['inferred_per_s'], b['real_time'], b['peak_rss_mb'], gather, c, b['real_time'] - gather - c))
print('rdfs workspace pages and commit alone (insert_quads of the inferred triples on a fork, commit): %.0f ms' % write)
print('rdflib parse of the same triples: %.0f ms' % (parse_s * 1000))
PY
done
