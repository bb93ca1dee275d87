#!/usr/bin/env bash
# The LUBM generator writing N-Triples files (1 and 10 universities, seed 0; lines/s), loading
# the 1-university file through the N-Triples reader and the bulk page writer into the in-memory
# custody client with one commit (quads/s), and rapper counting the same files beside them.
# Also checks the line counts against the figures of an independent re-implementation of the
# generator, for 1, 2, 5 and 10 universities, and rapper's count against the generator's.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench="$build_dir/components/zinq-test-data/zinq-test-data-bench"
[ -x "$bench" ] || { echo "compare.sh: $bench not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=../../../scripts/bench_timing.sh
source "$(dirname "$0")/../../../scripts/bench_timing.sh"

declare -A expected=([1]=178012 [2]=364460 [5]=815450 [10]=1528830)

# best_generate N PATH: best of three runs; sets ours, triples (lines) and bytes.
best_generate() {
  ours=""
  local seconds
  for _ in 1 2 3; do
    read -r seconds triples bytes < <("$bench" --generate "$2" "$1")
    ours=$(LC_ALL=C awk -v t="$seconds" -v best="$ours" \
      'BEGIN { if (best == "" || t < best) best = t; printf "%.6f", best }')
  done
}

check_count() {  # universities lines
  if [ "$2" = "${expected[$1]}" ]; then
    echo "universities $1: $2 lines, as expected"
  else
    echo "universities $1: $2 lines, EXPECTED ${expected[$1]}"
  fi
}

rapper_count() {  # file -> the number rapper reports
  rapper -i ntriples -c "$1" 2>&1 | sed -n 's/.*returned \([0-9]*\) triples.*/\1/p'
}

for n in 2 5; do
  read -r _ lines _ < <("$bench" --generate /dev/null "$n")
  check_count "$n" "$lines"
done

for n in 1 10; do
  doc="$work/lubm$n.nt"
  best_generate "$n" "$doc"
  echo
  echo "== generating $n universit$([ "$n" = 1 ] && echo y || echo ies) to an N-Triples file (lines count as triples)"
  check_count "$n" "$triples"
  echo "file: $bytes bytes"
  report_header
  report "zinq write_lubm_ntriples" "$ours"
  if command -v rapper > /dev/null; then
    counted=$(rapper_count "$doc")
    if [ "$counted" = "$triples" ]; then echo "rapper counts $counted triples, as the generator says"
    else echo "rapper counts $counted triples, the generator says $triples: MISMATCH"; fi
    report "rapper -i ntriples -c" "$(best_of_three rapper -q -i ntriples -c "$doc")"
  else
    echo "rapper not installed (Debian package raptor2-utils)"
  fi
  caveat "not the same work: zinq generates and writes the file; rapper reads and counts it. The
  row only sets the generator beside the fastest outside reader of the same bytes."
done

doc="$work/lubm1.nt"
bytes=$(stat -c %s "$doc")
ours=""
for _ in 1 2 3; do
  read -r seconds triples read_s write_s commit_s rss blocks stored reader_s < <("$bench" --load "$doc")
  if [ -z "$ours" ] || LC_ALL=C awk -v t="$seconds" -v b="$ours" 'BEGIN { exit !(t < b) }'; then
    ours=$seconds; best="$read_s $write_s $commit_s $rss $blocks $stored $reader_s"
  fi
done
read -r read_s write_s commit_s rss blocks stored reader_s <<< "$best"
echo
echo "== loading the 1-university file into the in-memory custody client ($triples quads)"
LC_ALL=C awk -v r="$read_s" -v w="$write_s" -v c="$commit_s" -v rss="$rss" -v b="$blocks" -v s="$stored" \
  -v p="$reader_s" \
  'BEGIN { printf "where the time goes: read and encode %.3f s (the reader alone %.3f s), page writer %.3f s, commit %.3f s\n", r, p, w, c
           printf "peak RSS %.1f MiB; %d blocks, %.1f MB stored\n", rss, b, s / 1e6 }'
report_header
report "zinq read+pages+commit" "$ours"
if command -v rapper > /dev/null; then
  report "rapper -i ntriples -c" "$(best_of_three rapper -q -i ntriples -c "$doc")"
fi
caveat "not the same work: zinq parses, encodes, interns every IRI, writes pages and commits;
  rapper only parses and counts, so the ratio is against zinq"
