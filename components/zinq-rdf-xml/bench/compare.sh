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

# shellcheck source=../../../scripts/bench_timing.sh
source "$(dirname "$0")/../../../scripts/bench_timing.sh"
parse_timing "$bench" "$doc"

echo "document: $bytes bytes, $triples triples"
report_header
report "zinq read_rdf_xml" "$ours"
if command -v rapper > /dev/null; then
  report "rapper -i rdfxml -o ntriples" \
    "$(best_of_three rapper -q -i rdfxml -o ntriples "$doc" http://example.org/data/)"
else
  echo "rapper not installed (Debian package raptor2-utils)"
fi
caveat "the two sides do not do the same work: zinq is timed parsing into a sink that drops
  each triple, inside its own process; rapper is timed as a whole process that starts up and
  also writes every triple as N-Triples (to /dev/null), so the ratio flatters zinq"
