#!/usr/bin/env bash
# The RDF/XML reader beside rapper on the same generated document of about 100 MB: wall time,
# MB/s and triples/s, and rapper's time as a multiple of ours. rapper also writes N-Triples (to
# /dev/null), which is part of what it is timed on.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench="$build_dir/components/zinq-rdf-xml/zinq-rdf-xml-bench"
[ -x "$bench" ] || { echo "compare.sh: $bench not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
doc="$work/bench.rdf"
"$bench" --write-rdfxml "$doc"
bytes=$(stat -c %s "$doc")

# Best of three wall-clock runs of a command, in seconds.
best_of_three() {
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    best=$(LC_ALL=C awk -v a="$start" -v b="$end" -v best="$best" \
      'BEGIN { t = b - a; if (best == "" || t < best) best = t; printf "%.6f", best }')
  done
  echo "$best"
}

ours=""
triples=0
for _ in 1 2 3; do
  read -r seconds triples _ < <("$bench" --parse-file "$doc")
  ours=$(LC_ALL=C awk -v t="$seconds" -v best="$ours" \
    'BEGIN { if (best == "" || t < best) best = t; printf "%.6f", best }')
done

report() {  # name seconds
  LC_ALL=C awk -v name="$1" -v t="$2" -v bytes="$bytes" -v n="$triples" -v ours="$ours" \
    'BEGIN { printf "%-28s %8.3f s %8.1f MB/s %10.0f triples/s  %5.2fx our time\n",
             name, t, bytes / t / 1e6, n / t, t / ours }'
}

echo "document: $bytes bytes, $triples triples"
report "zinq read_rdf_xml" "$ours"
if command -v rapper > /dev/null; then
  report "rapper -i rdfxml -o ntriples" \
    "$(best_of_three rapper -q -i rdfxml -o ntriples "$doc" http://example.org/data/)"
else
  echo "rapper not installed (Debian package raptor2-utils)"
fi
