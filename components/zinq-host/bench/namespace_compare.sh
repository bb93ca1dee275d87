#!/usr/bin/env bash
# The namespace scan and statistics of the workspace executor beside an awk / sort -u pipeline
# computing the same per-namespace counts from the N-Triples file, in one script.
#
# The LUBM generator (zinq-test-data-bench --generate) writes NAMESPACE_UNIVERSITIES
# universities (default 10) of N-Triples. zinq-host-bench loads the file into a workspace and
# times a ScanNamespaces plus a NamespaceStats request (BM_NamespaceScanAndStats, the mean of
# its runs), writing what they answered per namespace: IRIs, distinct subject IRIs, distinct
# predicates, distinct IRI objects. The pipeline computes the same four counts from the file,
# timed over NAMESPACE_PIPELINE_RUNS runs (default 3). Printed: both times, the pipeline's time
# over ours (goal: at least 1x), and whether the counts agree for every namespace of the file.
# Namespaces that only the workspace holds (its own system graphs) are listed apart. At 10
# universities the benchmark holds about 5 GB in memory at its peak (custody is in memory) and
# loads for three to four minutes.
#
# Usage: namespace_compare.sh BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench=$(realpath "$build_dir/components/zinq-host/zinq-host-bench")
generator=$(realpath "$build_dir/components/zinq-test-data/zinq-test-data-bench")
for exe in "$bench" "$generator"; do
  [[ -x $exe ]] || { echo "namespace_compare.sh: missing $exe" >&2; exit 1; }
done
universities=${NAMESPACE_UNIVERSITIES:-10}
pipeline_runs=${NAMESPACE_PIPELINE_RUNS:-3}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nt=$tmp/lubm.nt
"$generator" --generate "$nt" "$universities" >/dev/null
echo "LUBM($universities): $(wc -l <"$nt") lines, $(du -h "$nt" | cut -f1)"

# Per namespace: distinct IRIs in any position, distinct subject IRIs, distinct predicates,
# distinct IRI objects. A namespace ends at the first '#', else at the last '/'.
pipeline() {
  LC_ALL=C awk '
    $1 ~ /^</ { print "T " $1; print "S " $1 }
    $2 ~ /^</ { print "T " $2; print "P " $2 }
    $3 ~ /^</ { print "T " $3; print "O " $3 }' "$1" |
    LC_ALL=C sort -u -S 512M |
    LC_ALL=C awk '
      {
        iri = substr($2, 2, length($2) - 2)
        h = index(iri, "#")
        if (h > 0) ns = substr(iri, 1, h)
        else if (match(iri, /.*\//)) ns = substr(iri, 1, RLENGTH)
        else next
        seen[ns] = 1
        n[$1, ns]++
      }
      END { for (ns in seen) printf "%s %d %d %d %d\n", ns, n["T", ns], n["S", ns], n["P", ns], n["O", ns] }' |
    LC_ALL=C sort -k1,1
}

pipeline "$nt" >"$tmp/pipeline.txt"  # warms the page cache
start=$EPOCHREALTIME
for ((i = 0; i < pipeline_runs; i++)); do pipeline "$nt" >"$tmp/pipeline.txt"; done
end=$EPOCHREALTIME
pipeline_ms=$(awk -v s="$start" -v e="$end" -v n="$pipeline_runs" 'BEGIN { printf "%.1f", (e - s) * 1000 / n }')

ZINQ_NAMESPACE_NT=$nt ZINQ_NAMESPACE_COUNTS=$tmp/ours.txt "$bench" \
  --benchmark_filter='^BM_Namespace' --benchmark_counters_tabular=true | tee "$tmp/bench.txt"
ours_ms=$(awk '$1 == "BM_NamespaceScanAndStats/iterations:3/real_time" { print $2; exit }' "$tmp/bench.txt")
[[ -n $ours_ms && -s $tmp/ours.txt ]] || { echo "namespace_compare.sh: the benchmark gave no figure" >&2; exit 1; }
LC_ALL=C sort -k1,1 -o "$tmp/ours.txt" "$tmp/ours.txt"

awk -v o="$ours_ms" -v p="$pipeline_ms" 'BEGIN {
  printf "namespace scan + stats through the executor: %.1f ms; awk / sort -u pipeline: %.1f ms; pipeline over ours %.2fx (goal >= 1x)\n", o, p, p / o }'

# Every namespace of the file, with its four counts, against what the workspace answered.
LC_ALL=C join -a 1 -e missing -o 1.1,1.2,1.3,1.4,1.5,2.2,2.3,2.4,2.5 "$tmp/pipeline.txt" "$tmp/ours.txt" >"$tmp/joined.txt"
mismatches=$(awk '$2 != $6 || $3 != $7 || $4 != $8 || $5 != $9' "$tmp/joined.txt")
if [[ -z $mismatches ]]; then
  echo "counts agree for all $(wc -l <"$tmp/pipeline.txt") namespaces of the file (IRIs, subjects, predicates, objects)"
else
  echo "COUNTS MISMATCH in $(wc -l <<<"$mismatches") of $(wc -l <"$tmp/pipeline.txt") namespaces (namespace, pipeline: IRIs subjects predicates objects, ours: the same; the first 20):"
  head -n 20 <<<"$mismatches"
  awk '$3 + $4 + $5 > 0 { found = 1 } END { if (!found) print "the statistics answered no namespace at all" }' "$tmp/ours.txt"
fi
only_ours=$(LC_ALL=C join -v 2 "$tmp/pipeline.txt" "$tmp/ours.txt" | cut -d' ' -f1 | tr '\n' ' ')
[[ -z $only_ours ]] || echo "namespaces only the workspace holds: $only_ours"
