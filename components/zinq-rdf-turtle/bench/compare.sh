#!/usr/bin/env bash
# The Turtle reader beside serdi and rapper on the same generated document of a little over a
# million triples: wall time, MB/s and triples/s, and each tool's time as a multiple of ours.
# serdi and rapper also write N-Triples (to /dev/null), which is part of what they are timed on.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench="$build_dir/components/zinq-rdf-turtle/zinq-rdf-turtle-bench"
[ -x "$bench" ] || { echo "compare.sh: $bench not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
doc="$work/bench.ttl"
"$bench" --write-turtle "$doc"
bytes=$(stat -c %s "$doc")

# shellcheck source=../../../scripts/bench_timing.sh
source "$(dirname "$0")/../../../scripts/bench_timing.sh"
parse_timing "$bench" "$doc"

echo "document: $bytes bytes, $triples triples"
report_header
report "zinq read_turtle" "$ours"
if command -v serdi > /dev/null; then
  report "serdi -i turtle -o ntriples" "$(best_of_three serdi -i turtle -o ntriples "$doc")"
else
  echo "serdi not installed (Debian package serdi)"
fi
if command -v rapper > /dev/null; then
  report "rapper -i turtle -o ntriples" "$(best_of_three rapper -q -i turtle -o ntriples "$doc")"
else
  echo "rapper not installed (Debian package raptor2-utils)"
fi
caveat "the two sides do not do the same work: zinq is timed parsing into a sink that drops
  each triple, inside its own process; serdi and rapper are timed as whole processes that start
  up and also write every triple as N-Triples (to /dev/null), so the ratio flatters zinq"
