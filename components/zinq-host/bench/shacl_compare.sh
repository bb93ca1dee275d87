#!/usr/bin/env bash
# The shape loader beside shacl-engine on one document of 10,000 shapes (half node shapes, half
# property shapes with inverse paths, counts, datatypes, patterns and sh:in lists): our Turtle
# read and load (BM_ReadAndLoadShapes/10000 of zinq-host-bench) against n3's parse plus
# shacl-engine's `new Validator`, three rounds in turns, best time of each; goal at least 5x.
# Usage: shacl_compare.sh BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench=$(realpath "$build_dir/components/zinq-host/zinq-host-bench")
modules="$here/../../../tools/npm/node_modules"
[[ -x $bench ]] || { echo "missing $bench" >&2; exit 1; }
if ! command -v node >/dev/null || [[ ! -f $modules/shacl-engine/index.js ]]; then
  echo "shacl-engine not installed under tools/npm (scripts/install-deps.sh); skipped"
  exit 0
fi
ours_best= theirs_best=
for round in 1 2 3; do
  ours=$("$bench" --benchmark_filter='^BM_ReadAndLoadShapes/10000$' --benchmark_repetitions=3 \
    --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json, sys
runs = [b["real_time"] for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
print("%.3f" % min(runs))')
  theirs=$(NODE_PATH="$modules" node "$here/shacl_engine_load.mjs" 10000 3)
  echo "round $round: zinq $ours ms, shacl-engine $theirs ms"
  ours_best=$(awk -v a="$ours" -v b="${ours_best:-$ours}" 'BEGIN { print (a < b ? a : b) }')
  theirs_best=$(awk -v a="$theirs" -v b="${theirs_best:-$theirs}" 'BEGIN { print (a < b ? a : b) }')
done
awk -v o="$ours_best" -v t="$theirs_best" 'BEGIN {
  printf "10,000 shapes read and loaded: zinq %.1f ms, shacl-engine parse and compile %.1f ms: %.2fx (goal >= 5x)\n", o, t, t / o }'
