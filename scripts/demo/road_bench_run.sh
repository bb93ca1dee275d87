#!/usr/bin/env bash
# The main road as a benchmark engine of components/zinq-test-data/bench/compare.sh: the
# custodian and a node on 127.0.0.1 in a temporary directory, the document uploaded by `zinq
# upload` and each query run by `zinq client query`, every figure a whole client process (its
# start, the connection through the discovery socket, the session token, the exchange, the
# printing of every row). Writes the engine file that compare.sh tabulates:
#   load <seconds> <quads>             the upload, quads as the upload reports them
#   query <name> <median> <rows> <min>  per query file, over RUNS timed runs after WARMUPS
#   rss <MiB>                           the node's peak resident set at the end
# Usage: road_bench_run.sh BUILD_DIR DOC WARMUPS RUNS OUT QUERY_FILE...
set -uo pipefail
build=$(realpath "$1") doc=$(realpath "$2") warmups=$3 runs=$4 out=$5
shift 5
out=$(realpath "$out")
queries=()
for q in "$@"; do queries+=("$(realpath "$q")"); done
here=$(cd "$(dirname "$0")" && pwd)
source "$here/main_road.sh"
dir=$(mktemp -d "${TMPDIR:-/tmp}/zinq-road-bench.XXXXXX")
trap 'road_cleanup; rm -rf "$dir"' EXIT
{
  road_init "$build" "$dir" || exit 1
  (( ${#ROAD_MISSING[@]} == 0 )) || { echo "not built: ${ROAD_MISSING[*]}"; exit 1; }
  road_start_custodian && road_start_node || exit 1
  road_run wallet zinq wallet create && road_run ws zinq workspace create --name bench &&
    road_run use zinq workspace use bench || exit 1
} >"$dir/setup.log" 2>&1 || { cat "$dir/setup.log" >&2; exit 1; }

now() { date +%s.%N; }
elapsed() { LC_ALL=C awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
fresh_session() { zinq session create >/dev/null 2>"$dir/session.err" || { cat "$dir/session.err" >&2; exit 1; }; }

fresh_session
cp "$doc" "$dir/work/" || exit 1
name=$(basename "$doc")
start=$(now)
zinq upload "$name" >"$dir/upload.out" 2>"$dir/upload.err" || { cat "$dir/upload.err" >&2; exit 1; }
end=$(now)
rm -f "$dir/work/$name"
quads=$(sed -n 's/^ *Quads: *\([0-9,]*\)$/\1/p' "$dir/upload.out" | tr -d ,)
echo "load $(elapsed "$start" "$end") ${quads:-0}" >"$out"

for q in "${queries[@]}"; do
  text=$(cat "$q")
  times=()
  rows=0
  for ((i = 0; i < warmups + runs; i++)); do
    # A session lasts 300 seconds: a new one before each run, outside the timing.
    fresh_session
    start=$(now)
    zinq client query --format tsv "$text" >"$dir/q.out" 2>"$dir/q.err" || { echo "$(basename "$q"): $(cat "$dir/q.err")" >&2; exit 1; }
    end=$(now)
    lines=$(wc -l <"$dir/q.out")
    rows=$((lines > 0 ? lines - 1 : 0))
    (( i >= warmups )) && times+=("$(elapsed "$start" "$end")")
  done
  read -r median least < <(printf '%s\n' "${times[@]}" | sort -g | LC_ALL=C awk '{ t[NR] = $1 } END { m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%.6f %.6f\n", m, t[1] }')
  echo "query $(basename "$q" .rq) $median $rows $least" >>"$out"
done
echo "rss $(LC_ALL=C awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$ROAD_HPID/status")" >>"$out"
{ road_stop_node && road_stop_custodian; } >>"$dir/setup.log" 2>&1 || { cat "$dir/setup.log" >&2; exit 1; }
