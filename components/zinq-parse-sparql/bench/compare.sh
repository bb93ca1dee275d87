#!/usr/bin/env bash
# Parse + translate of the W3C SPARQL query files, ours beside the npm package sparqlalgebrajs
# (sparqljs parser plus algebra translation) on the same files in the same run: the .rq files
# that both translate. Each side reports the best of several passes in microseconds per
# statement; the ratio is theirs over ours.
# sparqlalgebrajs is looked up through NODE_PATH (for example NODE_PATH=/tmp/algebra-oracle/
# node_modules after npm install --prefix /tmp/algebra-oracle sparqlalgebrajs); without it, or
# without node, only our figure is printed.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
ours="$build_dir/components/zinq-parse-sparql/zinq-parse-sparql-bench"
suite=${ZINQ_W3C_SPARQL_DIR:-$here/../../../../shared/testsuites/w3c/sparql}

if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
if [[ ! -d $suite ]]; then
  echo "W3C suites not found at $suite; skipping the comparison"
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$ours" --list "$suite" > "$tmp/ours.txt"

if command -v node > /dev/null && node -e "require('sparqlalgebrajs')" 2> /dev/null; then
  node "$here/sparqlalgebrajs_time.js" --filter "$tmp/ours.txt" > "$tmp/both.txt"
  read -r _ ours_us _ count < <("$ours" --time "$tmp/both.txt")
  read -r _ theirs_us _ _ < <(node "$here/sparqlalgebrajs_time.js" --time "$tmp/both.txt")
  echo "parse + translate, $count W3C query files both translate:"
  echo "  zinq            $ours_us us per statement"
  echo "  sparqlalgebrajs $theirs_us us per statement"
  awk -v a="$theirs_us" -v b="$ours_us" 'BEGIN { printf "  ratio (sparqlalgebrajs / zinq) %.1f\n", a / b }'
else
  read -r _ ours_us _ count < <("$ours" --time "$tmp/ours.txt")
  echo "parse + translate, $count W3C query files: zinq $ours_us us per statement"
  echo "sparqlalgebrajs not found through NODE_PATH; no comparison"
fi
