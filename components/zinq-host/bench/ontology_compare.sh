#!/usr/bin/env bash
# ListOntologies beside roqet on the same data: a stored LUBM(1) graph and a 200-class ontology
# graph. Ours is BM_ListOntologies of zinq-host-bench (the scan of both graphs in process, custody
# in memory); roqet runs a class SELECT and a property SELECT over the two documents as named
# graphs, each run reading them anew (with OPTIONAL joins roqet ran over 18 minutes here). Best
# of three each; goal: ours at least 2x faster.
# Usage: ontology_compare.sh BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench=$(realpath "$build_dir/components/zinq-host/zinq-host-bench")
[[ -x $bench ]] || { echo "missing $bench" >&2; exit 1; }
command -v roqet >/dev/null || { echo "roqet is not installed; skipped"; exit 0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ours=$(ZINQ_ONTOLOGY_BENCH_DIR="$tmp" "$bench" --benchmark_filter='^BM_ListOntologies' \
  --benchmark_repetitions=3 --benchmark_format=json 2>/dev/null |
  /usr/bin/python3 -c 'import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
print("%.3f %d" % (min(b["real_time"] for b in runs), runs[0]["classes"]))')
read -r ours_ms ours_classes <<<"$ours"

# Each declaration's own triples, as ListOntologies reads them: the classes' labels, comments
# and super-classes, the properties' types, domains and ranges.
cat >"$tmp/classes.rq" <<'Q'
PREFIX rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#>
PREFIX rdfs: <http://www.w3.org/2000/01/rdf-schema#>
PREFIX owl: <http://www.w3.org/2002/07/owl#>
SELECT ?g ?c ?p ?o WHERE { GRAPH ?g { { ?c rdf:type owl:Class } UNION { ?c rdf:type rdfs:Class }
  ?c ?p ?o . FILTER(?p = rdfs:label || ?p = rdfs:comment || ?p = rdfs:subClassOf) } }
Q
cat >"$tmp/properties.rq" <<'Q'
PREFIX rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#>
PREFIX rdfs: <http://www.w3.org/2000/01/rdf-schema#>
PREFIX owl: <http://www.w3.org/2002/07/owl#>
SELECT ?g ?x ?p ?o WHERE { GRAPH ?g {
  { ?x rdf:type rdf:Property } UNION { ?x rdf:type owl:ObjectProperty } UNION
  { ?x rdf:type owl:DatatypeProperty } UNION { ?x rdf:type owl:AnnotationProperty }
  ?x ?p ?o . FILTER(?p = rdf:type || ?p = rdfs:domain || ?p = rdfs:range) } }
Q
theirs_best=
for round in 1 2 3; do
  t0=$EPOCHREALTIME
  for q in classes properties; do
    roqet -q -i sparql -r csv -G "file://$tmp/lubm.nt" -G "file://$tmp/ontology.nt" \
      "$tmp/$q.rq" >"$tmp/$q.csv"
  done
  t1=$EPOCHREALTIME
  ms=$(awk -v s="$t0" -v e="$t1" 'BEGIN { printf "%.3f", (e - s) * 1000 }')
  theirs_best=$(awk -v a="$ms" -v b="${theirs_best:-$ms}" 'BEGIN { print (a < b ? a : b) }')
done
roqet_classes=$(tail -n +2 "$tmp/classes.csv" | cut -d, -f2 | sort -u | wc -l)
roqet_classes=$((roqet_classes))
echo "classes: ours $ours_classes, roqet $roqet_classes"
awk -v o="$ours_ms" -v t="$theirs_best" 'BEGIN {
  printf "ListOntologies over LUBM(1) and 200 classes: zinq %.1f ms, roqet %.1f ms: %.2fx (goal >= 2x)\n", o, t, t / o }'
