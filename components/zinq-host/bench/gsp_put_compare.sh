#!/usr/bin/env bash
# A graph-store PUT of a whole file beside the loaders and parsers it is measured against, in
# one run. The first 1,000,000 and 5,000,000 lines of generated LUBM data (seed 0), and Turtle
# (serdi -o turtle) and RDF/XML (rapper -o rdfxml) made from them, each PUT by
# zinq-host-gsp-put-file through the graph-store executor into a fresh workspace over a
# packfile store (every put durable when acknowledged, as the custody service answers a node),
# each as a process of its own; beside them, on the same files:
#   - zinq-bulk-load of the N-Triples into a packfile store (its store writing behind it),
#   - the N-Triples PUT with the store writing behind it (the bulk loader's road), for the
#     difference durability per put makes,
#   - Virtuoso's bulk loader, one loader, ending with its checkpoint, in an instance of its own
#     (scripts/virtuoso.sh: temporary directory, 127.0.0.1 only, stopped by its pid), when
#     Virtuoso is installed,
#   - serdi and rapper reading each file they read (serdi to N-Triples on /dev/null, rapper
#     counting), parse only.
# Each run's wall seconds, CPU seconds and peak RSS are the child's own (wait4); for the two
# zinq loaders the seconds are their own figure (the load alone, without opening the store).
# Every rate counts the lines of the N-Triples file the document was made from. Printed per
# size: a table (under each PUT the executor's own split of its time), then each goal's ratio:
# N-Triples PUT >= 0.8x zinq-bulk-load and >= 1x Virtuoso (also shown for the PUT with the
# store behind), Turtle PUT >= 0.7x the N-Triples PUT; and across sizes, peak RSS of the
# largest over the smallest <= 1.3 for each syntax's PUT.
#
# Usage: gsp_put_compare.sh BENCH_BUILD_DIR   Settings (environment): GSP_PUT_COMPARE_SIZES
# (lines, default "1000000 5000000"), GSP_PUT_COMPARE_RUNS (rounds of every measurement, 1).
set -euo pipefail
build_dir=$(realpath "${1:-build-bench}")
here=$(cd "$(dirname "$0")" && pwd)
put=$build_dir/components/zinq-host/zinq-host-gsp-put-file
loader=$build_dir/components/zinq-packfile-client/zinq-bulk-load
generator=$build_dir/components/zinq-test-data/zinq-test-data-bench
for b in "$put" "$loader" "$generator"; do
  [ -x "$b" ] || { echo "gsp_put_compare.sh: $b not built; skipping"; exit 0; }
done
for tool in serdi rapper python3; do
  command -v "$tool" > /dev/null || { echo "gsp_put_compare.sh: $tool missing; skipping"; exit 0; }
done
sizes=${GSP_PUT_COMPARE_SIZES:-1000000 5000000}
runs=${GSP_PUT_COMPARE_RUNS:-1}

work=$(mktemp -d "${TMPDIR:-/tmp}/zinq-gsp-put-compare.XXXXXX")
virtuoso_pid=""
child=""
cleanup() {
  # The measuring wrapper hands the signal on to the run it waits for.
  if [ -n "$child" ]; then
    kill "$child" 2> /dev/null || true
    wait "$child" 2> /dev/null || true
  fi
  if [ -n "$virtuoso_pid" ]; then
    kill "$virtuoso_pid" 2> /dev/null || true
    wait "$virtuoso_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# shellcheck source-path=SCRIPTDIR source=../../../scripts/virtuoso.sh
source "$here/../../../scripts/virtuoso.sh"
have_virtuoso=1
for tool in virtuoso-t isql-vt; do
  command -v "$tool" > /dev/null || have_virtuoso=""
done

# Runs a command as a child of its own, its standard output into a file, and writes
# "<wall s> <peak RSS KiB> <CPU s>" of that child; a signal to the wrapper goes on to it.
# shellcheck disable=SC2016
measure_py='
import os, signal, subprocess, sys, time
out, stdout, cmd = sys.argv[1], sys.argv[2], sys.argv[3:]
child, pending = None, []
def forward(sig, _frame):
    if child is None: pending.append(sig)
    else: child.send_signal(sig)
for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP): signal.signal(s, forward)
start = time.monotonic()
with open(stdout, "wb") as so, open(out + ".err", "wb") as se:
    child = subprocess.Popen(cmd, stdout=so, stderr=se)
for s in pending: child.send_signal(s)
_, status, usage = os.wait4(child.pid, 0)
wall = time.monotonic() - start
with open(out, "w") as f:
    f.write("%.3f %d %.3f\n" % (wall, usage.ru_maxrss, usage.ru_utime + usage.ru_stime))
code = os.waitstatus_to_exitcode(status)
sys.exit(code if code >= 0 else 128 - code)
'
# measure NAME STDOUT COMMAND...: the figures into $work/m-NAME; false when the run failed.
measure() {
  local name=$1 stdout=$2; shift 2
  python3 -c "$measure_py" "$work/m-$name" "$stdout" "$@" &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  if [ "$status" != 0 ]; then
    echo "  $name failed ($status): $(tail -3 "$work/m-$name.err" 2> /dev/null)"
    return 1
  fi
}

# 33 universities give a little over 5,000,000 lines.
largest=0
smallest=""
for n in $sizes; do
  [ "$n" -gt "$largest" ] && largest=$n
  if [ -z "$smallest" ] || [ "$n" -lt "$smallest" ]; then smallest=$n; fi
done
"$generator" --generate "$work/all.nt" $((largest / 150000 + 1)) > /dev/null
for n in $sizes; do
  head -n "$n" "$work/all.nt" > "$work/lubm-$n.nt"
  serdi -i ntriples -o turtle "$work/lubm-$n.nt" > "$work/lubm-$n.ttl"
  rapper -q -i ntriples -o rdfxml "$work/lubm-$n.nt" > "$work/lubm-$n.rdf"
done
rm "$work/all.nt"

mib() { LC_ALL=C awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }
ratio() {
  LC_ALL=C awk -v a="$1" -v b="$2" \
    'BEGIN { if (a != "" && b != "" && b > 0) printf "%.2f", a / b; else print "N/A" }'
}
# row LABEL SECONDS CPU RSS_KIB: one line of the table; the rate into rate[LABEL].
declare -A rate rss
row() {
  local label=$1 seconds=$2 cpu=$3 kib=$4
  rate[$label]=$(LC_ALL=C awk -v n="$lines" -v s="$seconds" 'BEGIN { printf "%.1f", n / s }')
  rss[$label]=$kib
  LC_ALL=C awk -v l="$label" -v s="$seconds" -v r="${rate[$label]}" -v c="$cpu" -v k="$kib" \
    'BEGIN { printf "  %-34s %9.2f %12.0f %9.1f %9.0f\n", l, s, r, c, k / 1024 }'
}

r() { ratio "${rate[$1]:-}" "${rate[$2]:-}"; }  # LABEL LABEL: the first rate over the second

# put_run LABEL FILE [ARG...]: one PUT of FILE; its own seconds, the wrapper's CPU and RSS.
put_run() {
  local label=$1 file=$2; shift 2
  rm -rf "$work/store"
  if measure put "$work/put.out" "$put" "$file" "$work/store" "$@"; then
    local quads seconds wall kib cpu
    read -r quads seconds _ _ < "$work/put.out"
    read -r wall kib cpu < "$work/m-put"
    row "$label" "$seconds" "$cpu" "$kib"
    [ "$quads" = "$lines" ] || echo "  ($label stored $quads quads of $lines lines)"
    # The executor's own split of the PUT, from the tool's standard error.
    LC_ALL=C awk '$1 == "phases:" {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); t[kv[1]] = kv[2] }
      printf "    (parse and stage %.2f s, commit %.2f s, merge into main %.2f s)\n",
        t["parse_insert_ms"] / 1000, t["commit_ms"] / 1000, t["finalize_ms"] / 1000 }' \
      "$work/m-put.err"
  fi
  rm -rf "$work/store"
}

# parse_run LABEL COMMAND...: a parser's whole run, output dropped.
parse_run() {
  local label=$1; shift
  if measure parse /dev/null "$@"; then
    local wall kib cpu
    read -r wall kib cpu < "$work/m-parse"
    row "$label" "$wall" "$cpu" "$kib"
  fi
}

for ((round = 1; round <= runs; round++)); do
  for n in $sizes; do
    nt=$work/lubm-$n.nt
    lines=$(grep -c . "$nt")
    rate=()
    rss=()
    echo
    echo "== $lines lines of LUBM (round $round of $runs): N-Triples $(mib "$(stat -c %s "$nt")")" \
      "MiB, Turtle $(mib "$(stat -c %s "$work/lubm-$n.ttl")") MiB," \
      "RDF/XML $(mib "$(stat -c %s "$work/lubm-$n.rdf")") MiB"
    printf '  %-34s %9s %12s %9s %9s\n' "" seconds "quads/s" "CPU s" "RSS MiB"
    put_run "PUT N-Triples" "$nt"
    put_run "PUT Turtle" "$work/lubm-$n.ttl"
    put_run "PUT RDF/XML" "$work/lubm-$n.rdf"
    put_run "PUT N-Triples, store behind" "$nt" --write-behind
    rm -rf "$work/store"
    if measure bulk "$work/bulk.out" "$loader" "$nt" packfile "$work/store"; then
      read -r seconds _ _ _ < "$work/bulk.out"
      read -r _ kib cpu < "$work/m-bulk"
      row "zinq-bulk-load N-Triples" "$seconds" "$cpu" "$kib"
    fi
    rm -rf "$work/store"
    if [ -n "$have_virtuoso" ]; then
      # In this shell, not a subshell, so that the exit trap knows the instance's pid.
      if virtuoso_bulk_load "$work/virtuoso" "$nt" 1 "$work/virtuoso.out" \
          > "$work/virtuoso.log" 2>&1; then
        read -r _ seconds cpu mib_rss count _ < "$work/virtuoso.out"
        row "Virtuoso bulk load, one loader" "$seconds" "$cpu" "$((mib_rss * 1024))"
        echo "  (Virtuoso: its loader and checkpoint; $count distinct triples;" \
          "the RSS is its server's)"
      else
        echo "  Virtuoso did not load: $(tail -3 "$work/virtuoso.log")"
      fi
    else
      echo "  Virtuoso not installed (Debian package virtuoso-opensource): no row"
    fi
    parse_run "serdi N-Triples, parse only" serdi -i ntriples -o ntriples "$nt"
    parse_run "serdi Turtle, parse only" serdi -i turtle -o ntriples "$work/lubm-$n.ttl"
    parse_run "rapper N-Triples, parse only" rapper -q -c -i ntriples "$nt"
    parse_run "rapper Turtle, parse only" rapper -q -c -i turtle "$work/lubm-$n.ttl"
    parse_run "rapper RDF/XML, parse only" rapper -q -c -i rdfxml "$work/lubm-$n.rdf"
    echo "  N-Triples PUT / zinq-bulk-load: $(r "PUT N-Triples" "zinq-bulk-load N-Triples")" \
      "(goal >= 0.8); / Virtuoso: $(r "PUT N-Triples" "Virtuoso bulk load, one loader")" \
      "(goal >= 1)"
    behind="PUT N-Triples, store behind"
    echo "  with the store behind: $(r "$behind" "zinq-bulk-load N-Triples") and" \
      "$(r "$behind" "Virtuoso bulk load, one loader")"
    echo "  Turtle PUT / N-Triples PUT: $(r "PUT Turtle" "PUT N-Triples") (goal >= 0.7)"
    echo "  PUT / parse only: N-Triples $(r "PUT N-Triples" "serdi N-Triples, parse only")" \
      "(serdi), Turtle $(r "PUT Turtle" "serdi Turtle, parse only") (serdi)," \
      "RDF/XML $(r "PUT RDF/XML" "rapper RDF/XML, parse only") (rapper)"
    for syntax in N-Triples Turtle RDF/XML; do
      echo "${rss["PUT $syntax"]:-}" > "$work/rss-$n-${syntax//\//}"
    done
  done
  if [ "$smallest" != "$largest" ]; then
    printf '  peak RSS at %s lines over %s lines:' "$largest" "$smallest"
    for syntax in N-Triples Turtle RDF/XML; do
      s=${syntax//\//}
      printf ' %s %s' "$syntax" "$(ratio "$(cat "$work/rss-$largest-$s")" \
        "$(cat "$work/rss-$smallest-$s")")"
    done
    echo " (goal <= 1.3 each)"
  fi
done
