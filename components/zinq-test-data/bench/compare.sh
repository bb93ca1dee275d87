#!/usr/bin/env bash
# The LUBM generator writing N-Triples files (1 and 10 universities, seed 0; lines/s) beside
# rapper counting the same files, with the line counts checked against the figures of an
# independent re-implementation of the generator (1, 2, 5 and 10 universities).
#
# Then the load-and-query comparison, for 1 and 10 universities: every engine loads the
# generated file plus the rdf:type lines that its rdfs:subClassOf lines entail (made here by
# rdfs_closure.awk), and runs the fourteen LUBM queries without their reasoning directive line,
# so that all of them owe the same rows. Engines: zinq (the executor's triple loader into the
# in-memory custody client and into the packfile store, queries through execute_query; and
# "zinq road": the programs, zinq-zivurerav and zinq-host serve on 127.0.0.1, the file uploaded
# by `zinq upload` and each query a whole `zinq client query` process), roqet
# (1 university only: it reads the file again for every query), Virtuoso when virtuoso-t is
# installed (its own instance in a temporary directory, listening on 127.0.0.1 only) and
# oxigraph when node can load the npm package (installed into BENCH_BUILD_DIR/tools when
# absent). Printed: load time, quads/s and peak RSS; per query the median of the timed runs and
# the rows; each figure also as the other engine's time over ours (higher is better for zinq).
# Row counts that differ from ours, or ours from the cross-check figures, are flagged.
#
# Usage: compare.sh BENCH_BUILD_DIR. Settings (environment): LUBM_WARMUPS (2) and LUBM_RUNS (20)
# per query at 1 university; LUBM_WARMUPS_10 (1) and LUBM_RUNS_10 (3) at 10 universities, where
# one round of the fourteen queries takes over three minutes today (Q9 alone about three);
# LUBM_ROQET_TIMEOUT (30 s) per roqet query;
# LUBM_REASON_UNIVERSITIES ("1") for the reasoning comparison below;
# LUBM_UNIVERSITIES ("1 10") and LUBM_ENGINES ("zinq-memory zinq-packfile zinq-road roqet
# virtuoso oxigraph"; the ratios are to the first one run) for the load-and-query part.
#
# Last, reasoning by query rewriting: the generated file with the univ-bench property axioms
# (the reasoner's test fixture) is loaded as it is, and once more with its RDFS closure added
# (the reasoner's independent closure script); the LUBM queries that carry the reasoning
# directive run with it over the first (rewrite) and without it over the second (closure). The
# goal: the rewrite takes at most 5x as long as the closure. Loading the reasoning schema is also
# timed on its own; it is kept by head, so only each query's first run (shown apart) reads it.
set -euo pipefail
build_dir=${1:-build-bench}
bench="$build_dir/components/zinq-test-data/zinq-test-data-bench"
[ -x "$bench" ] || { echo "compare.sh: $bench not built" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
warmups=${LUBM_WARMUPS:-2}
runs=${LUBM_RUNS:-20}
warmups_10=${LUBM_WARMUPS_10:-1}
runs_10=${LUBM_RUNS_10:-3}
roqet_timeout=${LUBM_ROQET_TIMEOUT:-30}
universities=${LUBM_UNIVERSITIES:-1 10}
engines=" ${LUBM_ENGINES:-zinq-memory zinq-packfile zinq-road roqet virtuoso oxigraph} "
wanted() { [[ "$engines" == *" $1 "* ]]; }
work=$(mktemp -d)
virtuoso_pid=""
cleanup() {
  if [ -n "$virtuoso_pid" ]; then kill "$virtuoso_pid" 2> /dev/null || true; wait "$virtuoso_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../../../scripts/bench_timing.sh
source "$(dirname "$0")/../../../scripts/bench_timing.sh"
# shellcheck source=../../../scripts/virtuoso.sh
source "$(dirname "$0")/../../../scripts/virtuoso.sh"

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


# ---------------------------------------------------------------------------------------------
# Loading and querying. Every engine's run leaves a file of lines "load <seconds> <quads> ...",
# "query <name> <median seconds> <rows> <min seconds>" (or "query <name> timeout <limit>") and
# "rss <peak MiB>".

# One university's counts are those the generator's test checks with its own evaluator.
declare -A expected_rows=(
  [1]="$(grep -v '^#' "$here/../tests/data/lubm_seed0_one_university_rows.tsv" | cut -f2 | paste -sd' ')"
  [10]="6 21 19 32 461 104512 35 12123 2755 6 0 23 48 79094")

queries="$work/queries"
mkdir -p "$queries"
"$bench" --queries "$queries"
query_files=()
for n in $(seq 1 14); do query_files+=("$queries/Q$n.rq"); done

# roqet parses the data file again for every query: its load time is that of a query that
# matches nothing, and each query's time is its whole run, that parse included (the query
# alone is often below the noise of the parse). One run per query.
run_roqet() {  # doc out
  local doc=$1 out=$2 base total rows status
  base=$(seconds_of roqet -q -i sparql -r csv -D "$doc" -e 'SELECT ?x WHERE { ?x <urn:zinq:bench:none> ?y }')
  echo "load $base $(wc -l < "$doc")" > "$out"
  for q in "${query_files[@]}"; do
    local start end
    start=$(date +%s.%N)
    status=0
    rows=$(timeout "$roqet_timeout" roqet -q -i sparql -r csv -D "$doc" "$q" | wc -l) || status=$?
    end=$(date +%s.%N)
    if [ "$status" -ne 0 ]; then
      echo "query $(basename "$q" .rq) timeout $roqet_timeout" >> "$out"
      continue
    fi
    total=$(LC_ALL=C awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    echo "query $(basename "$q" .rq) $total $((rows > 0 ? rows - 1 : 0)) $total" >> "$out"
  done
  echo "rss $(/usr/bin/time -f %M roqet -q -i sparql -r csv -D "$doc" -e 'SELECT ?x WHERE { ?x <urn:zinq:bench:none> ?y }' 2>&1 > /dev/null | tail -1 | LC_ALL=C awk '{ printf "%.1f", $1 / 1024 }')" >> "$out"
}

# oxigraph from the npm package: the global one when node finds it, else the one installed into
# the build's tools folder (installed there on first use when npm is at hand).
oxigraph_path=""
have_oxigraph() {
  command -v node > /dev/null || return 1
  local tools="$build_dir/tools/node_modules" global
  global=$(npm root -g 2> /dev/null || true)
  for candidate in "$global" "$tools"; do
    [ -n "$candidate" ] || continue
    if NODE_PATH=$candidate node -e 'require("oxigraph")' 2> /dev/null; then
      oxigraph_path=$candidate; return 0
    fi
  done
  command -v npm > /dev/null || return 1
  echo "installing the npm package oxigraph into $build_dir/tools"
  npm install --silent --prefix "$build_dir/tools" oxigraph > /dev/null 2>&1 || return 1
  NODE_PATH=$tools node -e 'require("oxigraph")' 2> /dev/null && oxigraph_path=$tools
}

# The tables: load, then every query; ours in the memory store is the reference of the ratios.
report_runs() {  # universities "name|name|..." file...
  local n=$1 names=$2; shift 2
  LC_ALL=C awk -v expected="${expected_rows[$n]:-}" -v names="$names" '
    BEGIN { split(expected, want, " "); split(names, name, "|") }
    FNR == 1 { ++e }
    $1 == "load" { load[e] = $2; quads[e] = $3 }
    $1 == "rss" { rss[e] = $2 }
    $1 == "query" {
      q = $2; if (!(q in seen)) { seen[q] = 1; order[++nq] = q }
      if ($3 == "timeout") timeout[e, q] = $4; else { med[e, q] = $3; rows[e, q] = $4 }
    }
    END {
      printf "%-18s %10s %12s %12s %10s  %s\n", "load", "quads", "time", "quads/s", "peak RSS",
             "their time / ours"
      for (i = 1; i <= e; ++i) {
        if (!(i in load) || load[i] <= 0) continue
        printf "%-18s %10d %10.3f s %12.0f %6.0f MiB  %8.2f\n", name[i], quads[i], load[i],
               quads[i] / load[i], rss[i], load[i] / load[1]
      }
      printf "\nper query: median ms, rows, their median / ours\n%-5s", "query"
      for (i = 1; i <= e; ++i) printf " %26s", name[i]
      printf "\n"
      for (k = 1; k <= nq; ++k) {
        q = order[k]; flags = ""; printf "%-5s", q
        for (i = 1; i <= e; ++i) {
          if ((i, q) in timeout) { printf " %26s", "timed out at " timeout[i, q] " s"; continue }
          if (!((i, q) in med)) { printf " %26s", "-"; continue }
          cell = sprintf("%.2f ms %d", med[i, q] * 1000, rows[i, q])
          if (i > 1 && med[1, q] > 0) cell = cell sprintf(" x%.2f", med[i, q] / med[1, q])
          printf " %26s", cell
          if (rows[i, q] != rows[1, q]) flags = flags " ROWS DIFFER: " name[i] " " rows[i, q] ";"
        }
        if (want[k] != "" && rows[1, q] != want[k]) flags = flags " zinq EXPECTED " want[k] ";"
        printf "%s\n", flags
      }
    }' "$@"
}

for n in $universities; do
  plain="$work/lubm$n.nt"
  [ -f "$plain" ] || "$bench" --generate "$plain" "$n" > /dev/null
  doc="$work/lubm$n-closure.nt"
  cp "$plain" "$doc"
  awk -f "$here/rdfs_closure.awk" "$plain" "$plain" >> "$doc"
  rm -f "$plain"
  w=$warmups r=$runs
  if [ "$n" -ge 10 ]; then w=$warmups_10 r=$runs_10; fi
  echo
  echo "== loading and querying $n universit$([ "$n" = 1 ] && echo y || echo ies) plus the entailed types ($(wc -l < "$doc") lines);" \
       "$w warm-ups and $r timed runs per query, medians"
  names=(); files=()
  for store in memory packfile; do
    wanted "zinq-$store" || continue
    "$bench" --run "$doc" "$store" "$w" "$r" > "$work/zinq-$store.txt"
    names+=("zinq ($store)"); files+=("$work/zinq-$store.txt")
  done
  if wanted zinq-road; then
    if bash "$here/../../../scripts/demo/road_bench_run.sh" "$build_dir" "$doc" "$w" "$r" \
         "$work/zinq-road.txt" "${query_files[@]}"; then
      names+=("zinq road"); files+=("$work/zinq-road.txt")
    else
      echo "zinq road: the programs' run failed (see above)"
    fi
  fi
  if [ "$n" = 1 ] && wanted roqet; then
    if command -v roqet > /dev/null; then
      run_roqet "$doc" "$work/roqet.txt"
      names+=("roqet"); files+=("$work/roqet.txt")
    else
      echo "roqet not installed (Debian package rasqal-utils)"
    fi
  fi
  if ! wanted virtuoso; then
    :
  elif command -v virtuoso-t > /dev/null && command -v isql-vt > /dev/null && command -v curl > /dev/null; then
    if run_virtuoso "$doc" "$w" "$r" "$work/virtuoso.txt" "$work/virtuoso" "${query_files[@]}"; then
      names+=("virtuoso"); files+=("$work/virtuoso.txt")
    fi
  else
    echo "virtuoso not installed (Debian package virtuoso-opensource)"
  fi
  if ! wanted oxigraph; then
    :
  elif have_oxigraph; then
    NODE_PATH=$oxigraph_path node "$here/oxigraph_run.js" "$doc" "$w" "$r" "${query_files[@]}" > "$work/oxigraph.txt"
    names+=("oxigraph"); files+=("$work/oxigraph.txt")
  else
    echo "oxigraph not present (npm package oxigraph)"
  fi
  report_runs "$n" "$(IFS='|'; echo "${names[*]}")" "${files[@]}"
  caveat "zinq's load parses, encodes, writes pages and commits (into the packfile store: durably);
  Virtuoso's is its bulk loader and a checkpoint; roqet's is one parse of the file (it keeps
  nothing). Quads: the lines read, except Virtuoso's distinct triples stored (the generator
  repeats a few publicationAuthor lines). Query times: zinq from text to rows in the process;
  Virtuoso over HTTP with CSV results; roqet one whole run, its parse of the file included.
  zinq road: the upload is the whole client process (the file read, sent, ingested, committed to
  the custodian and merged); each query a whole client process printing every row as tsv; its
  RSS is the node's."
  rm -f "$doc"
done

reason_runs() {  # universities
  local n=$1
  local axioms="$here/../../zinq-reasoner/tests/data/univ-bench-axioms.nt"
  local closure_py="$here/../../zinq-reasoner/tests/data/closure.py"
  if ! command -v python3 > /dev/null; then echo "python3 not installed: no reasoning comparison"; return 0; fi
  local plain="$work/lubm$n-reason.nt" closed="$work/lubm$n-reason-closed.nt"
  "$bench" --generate "$plain" "$n" > /dev/null
  grep -v '^#' "$axioms" >> "$plain"
  local start end
  start=$(date +%s.%N)
  python3 "$closure_py" < "$plain" > "$closed"
  end=$(date +%s.%N)
  local w=$warmups r=$runs
  if [ "$n" -ge 10 ]; then w=$warmups_10 r=$runs_10; fi
  echo
  echo "== reasoning on $n universit$([ "$n" = 1 ] && echo y || echo ies): $(wc -l < "$plain") lines asserted," \
       "$(wc -l < "$closed") with the closure (closure script $(LC_ALL=C awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }') s);" \
       "$w warm-ups and $r timed runs per query, medians"
  "$bench" --reason "$plain" "$closed" "$w" "$r" > "$work/reason.txt"
  LC_ALL=C awk '
    $1 == "schema" { schema = $2; printf "schema loading: %.2f ms (%d classes and properties with sub-classes or sub-properties)\n\n", $2 * 1000, $3
                     printf "%-5s %22s %22s %10s %18s\n", "query", "rewrite (ms, rows)", "closure (ms, rows)", "ratio", "first run (ms)" }
    $1 == "reason" {
      ratio = $5 > 0 ? $3 / $5 : 0
      flag = ($4 != $6) ? "  ROWS DIFFER" : ""
      if (ratio > 5) flag = flag "  OVER 5x"
      printf "%-5s %15.2f %6d %15.2f %6d %9.2fx %18.2f%s\n", $2, $3 * 1000, $4, $5 * 1000, $6, ratio, $7 * 1000, flag
    }' "$work/reason.txt"
  caveat "Both sides run in memory through execute_query, from text to rows. The rewrite reads the
  schema from the stored triples in each query's first run (the cache is emptied before it) and
  keeps it by head for the timed runs; the closure side reads triples stored beforehand."
  rm -f "$plain" "$closed"
}

for n in ${LUBM_REASON_UNIVERSITIES:-1}; do
  reason_runs "$n"
done
