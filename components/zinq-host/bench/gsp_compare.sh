#!/usr/bin/env bash
# The graph-store and transaction services beside their references, in one run: zinq-host-bench's
# PUT of the LUBM N-Triples document (1 and 10 universities, seed 0) over QUIC and in-process,
# each into a fresh workspace (the replacing PUT in-process is listed with the other runs), and
# beside them Virtuoso's bulk loader on the same document written to a file: ld_dir of the
# file's directory, rdf_loader_run() and checkpoint, timed around the isql calls, in an instance
# of its own (temporary directory, 127.0.0.1 only, stopped by its pid). Printed per size: our
# quads/s over QUIC and in-process, Virtuoso's, and QUIC over Virtuoso (goal >= 1) and over
# in-process (goal >= 0.8); then the other pairs of the benchmark binary: GET over QUIC over
# serdi (goal >= 0.5), a statement in a transaction over the bare statement (goal >= 0.7) and
# the raw statement-and-commit time over Begin-statement-Commit (goal >= 0.7).
# Every measurement runs RUNS times, ours and Virtuoso's alternately; the best of each is used.
#
# Usage: gsp_compare.sh BENCH_BUILD_DIR   Settings (environment): GSP_COMPARE_UNIVERSITIES
# (default "1 10", the sizes the benchmark binary has), GSP_COMPARE_RUNS (3).
set -euo pipefail
build_dir=$(realpath "${1:-build-bench}")
here=$(cd "$(dirname "$0")" && pwd)
bench=$build_dir/components/zinq-host/zinq-host-bench
generator=$build_dir/components/zinq-test-data/zinq-test-data-bench
for b in "$bench" "$generator"; do
  [ -x "$b" ] || { echo "gsp_compare.sh: $b not built; skipping"; exit 0; }
done
universities=${GSP_COMPARE_UNIVERSITIES:-1 10}
runs=${GSP_COMPARE_RUNS:-3}
graph=urn:zinq:bench:lubm

work=$(mktemp -d)
virtuoso_pid=""
cleanup() {
  if [ -n "$virtuoso_pid" ]; then
    kill "$virtuoso_pid" 2> /dev/null || true
    wait "$virtuoso_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../../../scripts/virtuoso.sh
source "$here/../../../scripts/virtuoso.sh"
have_virtuoso=1
for tool in virtuoso-t isql-vt curl; do
  command -v "$tool" > /dev/null || have_virtuoso=""
done
[ -n "$have_virtuoso" ] || echo "virtuoso not installed (Debian package virtuoso-opensource):" \
  "its column stays empty"

ratio() {
  LC_ALL=C awk -v a="$1" -v b="$2" \
    'BEGIN { if (a != "" && b != "" && b > 0) printf "%.2f", a / b; else print "N/A" }'
}
best() {  # FILE: the largest number in it
  LC_ALL=C sort -g "$1" | tail -1
}
smallest() {  # FILE
  LC_ALL=C sort -g "$1" | head -1
}

# One run of the benchmark binary's graph-store and transaction cases, as JSON; the figures
# each pair needs are appended to one file per figure.
bench_run() {
  local out=$work/bench.json
  "$bench" --benchmark_filter='^BM_(GspPut|GspGet|SerdiCopy|Transaction|Raw)' \
    --benchmark_format=json > "$out" 2> "$work/bench.err" \
    || { echo "zinq-host-bench failed: $(tail -3 "$work/bench.err")"; return 1; }
  python3 - "$out" "$work" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
work = sys.argv[2]
for b in doc["benchmarks"]:
    if b.get("error_occurred"):
        print("benchmark %s failed: %s" % (b["name"], b.get("error_message", "")))
        continue
    parts = b["name"].split("/")
    base = parts[0]
    arg = parts[1] if len(parts) > 1 and parts[1].isdigit() else ""
    if base in ("BM_GspPutOverQuic", "BM_GspPutInProcess", "BM_GspPutReplaceInProcess"):
        figure, value = "%s-%s" % (base, arg), b["quads/s"]
    elif base in ("BM_GspGetOverQuic", "BM_SerdiCopy"):
        figure, value = base, b["bytes_per_second"]
    elif base in ("BM_TransactionStatement", "BM_RawTransactionStatement"):
        figure, value = base, b["statements/s"]
    elif base in ("BM_TransactionBeginCommit", "BM_RawStatementCommit"):
        # Rounds per second, so that the best run is the largest figure as for the others.
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        figure, value = base, 1.0 / (b["real_time"] * unit)
    else:
        continue
    with open("%s/fig-%s" % (work, figure), "a") as f:
        f.write("%.6f\n" % value)
PY
}

# Virtuoso's bulk load of one document into a fresh instance (the shared script's run, with no
# queries): "seconds quads" into OUT. Run in this shell, not a subshell, so that the exit trap
# knows the instance's pid.
virtuoso_run() {  # DOC OUT
  local doc=$1 out=$2 dir=$work/virtuoso
  run_virtuoso "$doc" 0 0 "$work/virtuoso.run" "$dir" > "$work/virtuoso.start" 2>&1 \
    || { cat "$work/virtuoso.start"; return 1; }
  rm -rf "$dir"
  awk '$1 == "load" { print $2, $3 }' "$work/virtuoso.run" > "$out"
}

for n in $universities; do
  "$generator" --generate "$work/lubm-$n.nt" "$n" > /dev/null
done
for ((r = 0; r < runs; r++)); do
  bench_run || true
  [ -n "$have_virtuoso" ] || continue
  for n in $universities; do
    doc=$work/lubm-$n.nt
    virtuoso_run "$doc" "$work/virtuoso.out" || { echo "virtuoso run failed"; break; }
    read -r seconds quads < "$work/virtuoso.out"
    # The rate counts the document's lines, as the benchmark binary's does; the generator
    # repeats a few triples, which a store holds once.
    lines=$(wc -l < "$doc")
    echo "$quads" > "$work/virtuoso-q-$n"
    echo "$seconds" >> "$work/virtuoso-s-$n"
    LC_ALL=C awk -v q="$lines" -v s="$seconds" 'BEGIN { printf "%.6f\n", q / s }' \
      >> "$work/virtuoso-$n"
  done
done

fig() {  # NAME: the best run's figure, empty when the benchmark did not give one
  [ -s "$work/fig-$1" ] && best "$work/fig-$1" || true
}
k() { LC_ALL=C awk -v v="$1" 'BEGIN { if (v == "") print "N/A"; else printf "%.1fk", v / 1000 }'; }

echo "PUT of LUBM N-Triples into one graph, quads/s ($runs runs, best shown)"
printf '%-12s %10s %12s %12s %14s %12s %14s\n' universities lines "QUIC" "in-process" \
  "virtuoso" "QUIC/virt" "QUIC/in-proc"
for n in $universities; do
  quic=$(fig "BM_GspPutOverQuic-$n")
  inproc=$(fig "BM_GspPutInProcess-$n")
  theirs=""
  [ -s "$work/virtuoso-$n" ] && theirs=$(best "$work/virtuoso-$n")
  printf '%-12s %10s %12s %12s %14s %12s %14s\n' "$n" "$(wc -l < "$work/lubm-$n.nt")" \
    "$(k "$quic")" "$(k "$inproc")" "$(k "$theirs")" "$(ratio "$quic" "$theirs")" \
    "$(ratio "$quic" "$inproc")"
  if [ -s "$work/virtuoso-s-$n" ]; then
    echo "  virtuoso ld_dir + rdf_loader_run + checkpoint:" \
      "$(tr '\n' ' ' < "$work/virtuoso-s-$n")s; $(cat "$work/virtuoso-q-$n") distinct quads stored"
  fi
done
echo "  goals: QUIC/virtuoso >= 1, QUIC/in-process >= 0.8"
echo "every run (rates; the rounds of Begin-statement-Commit and statement-commit per second):"
for f in "$work"/fig-*; do
  [ -e "$f" ] || continue
  printf '  %-34s %s\n' "${f##*/fig-}" "$(LC_ALL=C awk '{ printf "%.1f ", $1 }' "$f")"
done
get=$(fig BM_GspGetOverQuic)
serdi=$(fig BM_SerdiCopy)
echo "GET over QUIC $(ratio "$get" 1000000) MB/s, serdi $(ratio "$serdi" 1000000) MB/s:" \
  "$(ratio "$get" "$serdi") (goal >= 0.5)"
txn=$(fig BM_TransactionStatement)
raw=$(fig BM_RawTransactionStatement)
echo "statement in a transaction $(k "$txn")/s, bare $(k "$raw")/s: $(ratio "$txn" "$raw")" \
  "(goal >= 0.7)"
round=$(fig BM_TransactionBeginCommit)
raw_round=$(fig BM_RawStatementCommit)
ms() { LC_ALL=C awk -v v="$1" 'BEGIN { if (v > 0) printf "%.3f", 1000 / v; else print "N/A" }'; }
echo "Begin-statement-Commit $(ms "$round") ms, statement and commit $(ms "$raw_round") ms:" \
  "$(ratio "$round" "$raw_round") (goal >= 0.7)"
