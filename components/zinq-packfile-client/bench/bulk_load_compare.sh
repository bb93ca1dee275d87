#!/usr/bin/env bash
# Bulk load side by side, in one run: the same N-Triples file (the first 1,000,000 and
# 5,000,000 lines of generated LUBM data, seed 0) loaded
#   - by zinq's bulk loader into the in-memory custody client,
#   - by zinq's bulk loader into a packfile store on disk (the store writing behind the loader;
#     every block durable before the commit naming it is acknowledged),
#   - by the Virtuoso bulk loader (Debian virtuoso-opensource-7-bin), one loader and four
#     (the file cut in four), in its own instance in a temporary directory, listening on
#     127.0.0.1 only, stopped by its PID; the load ends with its checkpoint,
#   - by the npm package oxigraph in memory, when node can load it.
# Printed: quads/s, CPU seconds, peak RSS, blocks and bytes stored per quad, store batches per
# quad (each one data sync per touched segment and one LMDB transaction per 4096 records), and
# each rate as a ratio to zinq's durable load.
#
# Usage: bulk_load_compare.sh BENCH_BUILD_DIR   (ZINQ_BULK_SIZES="1000000" for the small one)
# ZINQ_BULK_BASELINE=PATH adds an earlier zinq-bulk-load binary's in-memory load of the same
# file, run between two runs of this build's, for before/after figures from one run.
set -euo pipefail
build_dir=${1:-build-bench}
loader="$build_dir/components/zinq-packfile-client/zinq-bulk-load"
generator="$build_dir/components/zinq-test-data/zinq-test-data-bench"
for exe in "$loader" "$generator"; do
  [ -x "$exe" ] || { echo "bulk_load_compare.sh: $exe not built" >&2; exit 1; }
done
sizes=${ZINQ_BULK_SIZES:-"1000000 5000000"}
work=$(mktemp -d "${TMPDIR:-/tmp}/zinq-bulk-compare.XXXXXX")
virtuoso_pid=""
cleanup() {
  if [ -n "$virtuoso_pid" ]; then kill "$virtuoso_pid" 2>/dev/null || true; wait "$virtuoso_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source-path=SCRIPTDIR source=../../../scripts/virtuoso.sh
source "$(dirname "$0")/../../../scripts/virtuoso.sh"

# 33 universities give a little over 5,000,000 lines.
largest=0
for n in $sizes; do [ "$n" -gt "$largest" ] && largest=$n; done
universities=$(( largest / 150000 + 1 ))
"$generator" --generate "$work/all.nt" "$universities" > /dev/null

row() {  # name seconds quads cpu rss blocks bytes batches
  LC_ALL=C awk -v name="$1" -v t="$2" -v n="$3" -v cpu="$4" -v rss="$5" -v b="$6" -v s="$7" \
    -v c="$8" -v ref="$ref" '
    function opt(v, fmt) { return v == "" ? sprintf("%8s", "-") : sprintf(fmt, v) }
    BEGIN { printf "%-30s %8.2f s %10.0f/s %8.1f s %8.0f MiB %s %s %s %s\n", name, t, n / t, cpu, rss,
              opt(b == "" ? "" : b / n, "%8.3f"), opt(s == "" ? "" : s / n, "%8.1f"),
              opt(c == "" ? "" : c / n, "%8.5f"), opt(ref == "" ? "" : (n / t) / ref, "%8.2f") }'
}

header() {
  LC_ALL=C awk 'BEGIN { printf "%-30s %10s %12s %10s %12s %8s %8s %8s %8s\n", "", "time",
    "quads/s", "CPU", "peak RSS", "blk/q", "B/q", "sync/q", "x zinq" }'
  echo "(x zinq: this rate over zinq's durable rate; blk/q: blocks put per quad; B/q: bytes"
  echo " stored per quad, for Virtuoso its database file after the checkpoint; sync/q: store"
  echo " batches per quad)"
}

# virtuoso_load NAME FILE PARTS: loads FILE (cut in PARTS) into a fresh instance (the shared
# instance code's bulk load), in this shell so that the exit trap knows the instance's pid.
virtuoso_load() {
  local name=$1 file=$2 parts=$3
  if ! virtuoso_bulk_load "$work/virtuoso-$parts" "$file" "$parts" "$work/virtuoso.out" \
      > "$work/virtuoso.log" 2>&1; then
    echo "$name: the instance did not start:"; tail -5 "$work/virtuoso.log"; return
  fi
  local seconds cpu rss count bytes
  read -r _ seconds cpu rss count bytes < "$work/virtuoso.out"
  [ "$count" = - ] && count=$quads
  row "$name" "$seconds" "$count" "$cpu" "$rss" "" "$bytes" ""
  if [ "$count" != "$quads" ]; then
    echo "  (Virtuoso holds $count distinct triples of the $quads lines)"
  fi
}

oxigraph_load() {  # file
  node -e '
    const ox = require("oxigraph"); const fs = require("fs");
    const t0 = process.hrtime.bigint(); const c0 = process.cpuUsage();
    const store = new ox.Store();
    store.load(fs.readFileSync(process.argv[1], "utf8"), { format: "application/n-triples" });
    const t = Number(process.hrtime.bigint() - t0) / 1e9; const c = process.cpuUsage(c0);
    console.log(t, store.size, (c.user + c.system) / 1e6, process.resourceUsage().maxRSS / 1024);
  ' "$1"
}

for quads in $sizes; do
  doc="$work/lubm-$quads.nt"
  head -n "$quads" "$work/all.nt" > "$doc"
  echo
  echo "== bulk load of $quads generated LUBM quads as N-Triples ($(stat -c %s "$doc") bytes)"
  ref=""
  read -r d_t d_n d_cpu d_rss d_blocks d_bytes d_batches _ _ d_commits < <("$loader" "$doc" packfile "$work/store")
  rm -rf "$work/store"
  ref=$(LC_ALL=C awk -v n="$d_n" -v t="$d_t" 'BEGIN { print n / t }')
  read -r m_t m_n m_cpu m_rss m_blocks m_bytes _ m_write m_build _ < <("$loader" "$doc" memory)
  if [ -n "${ZINQ_BULK_BASELINE:-}" ]; then
    read -r b_t b_n b_cpu b_rss b_blocks b_bytes _ b_write b_build _ < <("$ZINQ_BULK_BASELINE" "$doc" memory)
    read -r a_t a_n a_cpu a_rss a_blocks a_bytes _ a_write a_build _ < <("$loader" "$doc" memory)
  fi
  header
  row "zinq bulk loader, in memory" "$m_t" "$m_n" "$m_cpu" "$m_rss" "$m_blocks" "$m_bytes" ""
  if [ -n "${ZINQ_BULK_BASELINE:-}" ]; then
    row "  baseline binary, in memory" "$b_t" "$b_n" "$b_cpu" "$b_rss" "$b_blocks" "$b_bytes" ""
    row "  this build again, in memory" "$a_t" "$a_n" "$a_cpu" "$a_rss" "$a_blocks" "$a_bytes" ""
    echo "  (read, encode and pages / index build and commit: baseline $b_write s / $b_build s; this build $m_write s / $m_build s, again $a_write s / $a_build s)"
  fi
  row "zinq bulk loader, packfiles" "$d_t" "$d_n" "$d_cpu" "$d_rss" "$d_blocks" "$d_bytes" "$d_batches"
  echo "  (in memory: read, encode and pages $m_write s, index build and commit $m_build s; durable: $d_commits commit records)"
  if command -v virtuoso-t > /dev/null && command -v isql-vt > /dev/null; then
    virtuoso_load "Virtuoso bulk loader, 1" "$doc" 1
    virtuoso_load "Virtuoso bulk loader, 4" "$doc" 4
  else
    echo "Virtuoso not installed (Debian package virtuoso-opensource-7-bin)"
  fi
  if node -e 'require("oxigraph")' > /dev/null 2>&1; then
    read -r o_t o_n o_cpu o_rss < <(oxigraph_load "$doc")
    row "oxigraph (npm), in memory" "$o_t" "$o_n" "$o_cpu" "$o_rss" "" "" ""
  else
    echo "oxigraph not installed (npm package oxigraph)"
  fi
done
echo
echo "caveat: Virtuoso's time is its loader and its checkpoint; its bytes are the database file, which"
echo "  is allocated ahead in pages. zinq's time includes parsing and encoding, by worker threads ahead of"
echo "  the loading thread (2 unless ZINQ_BULK_WORKERS says otherwise; 0 parses on the loading thread)."
