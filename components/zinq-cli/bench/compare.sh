#!/usr/bin/env bash
# A workspace table of 10,000 rows: zinq-table-render (the client's table renderer at natural
# widths, wide characters measured) against `column -t` (Debian bsdextrautils) on the same
# rows as TSV, each as a whole process, best wall-clock time of several runs, in rows/s.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-cli/zinq-table-render"
runs=${TABLE_COMPARE_RUNS:-15}
rows=10000

if ! command -v column > /dev/null; then
  echo "column not installed (Debian package bsdextrautils); skipping the comparison"
  exit 0
fi
if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
awk -v n="$rows" 'BEGIN {
  OFS = "\t"
  print "NAME", "KIND", "ID", "URN", "VISIBILITY"
  for (i = 0; i < n; i++) {
    id = sprintf("%08x", (i * 2654435761) % 4294967295)
    print "workspace-" i, (i % 7 == 0 ? "wallet" : "workspace"), id,
          "urn:zinq:workspace:6f1c2a3b-4d5e-4f60-8a7b-9c0d" id, (i % 3 == 0 ? "public" : "private")
  }
}' > "$tmp/rows.tsv"

# Both print every row once: the header, its rule and the borders aside, the same line count.
ours_lines=$("$ours" < "$tmp/rows.tsv" | wc -l)
column_lines=$(column -t -s $'\t' < "$tmp/rows.tsv" | wc -l)
if [[ $ours_lines -ne $((column_lines + 3)) ]]; then
  echo "zinq-table-render printed $ours_lines lines for $column_lines rows" >&2
  exit 1
fi

time_us() {
  local start end
  start=$EPOCHREALTIME
  "$@" < "$tmp/rows.tsv" > /dev/null
  end=$EPOCHREALTIME
  echo $(( 10#${end//[.,]/} - 10#${start//[.,]/} ))
}

column_us= our_us=
for ((i = 0; i < runs; i++)); do
  t=$(time_us column -t -s $'\t')
  if [[ -z $column_us || $t -lt $column_us ]]; then column_us=$t; fi
  t=$(time_us "$ours")
  if [[ -z $our_us || $t -lt $our_us ]]; then our_us=$t; fi
done
awk -v c="$column_us" -v o="$our_us" -v n="$rows" 'BEGIN {
  printf "workspace table of %d rows from TSV, best of runs (whole process):\n", n
  printf "  column -t          %8d us  %10.0f rows/s\n", c, n / (c / 1e6)
  printf "  zinq-table-render  %8d us  %10.0f rows/s\n", o, n / (o / 1e6)
  printf "  speed zinq / column %7.2f\n", c / o
}'
