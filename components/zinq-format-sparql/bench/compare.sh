#!/usr/bin/env bash
# Parse + format of the W3C SPARQL syntax queries, ours beside the npm package sparqljs (parse
# and generate) on the same files in the same run: the files that both read. Each side reports
# the best of several passes in microseconds per statement; the ratio is theirs over ours.
# sparqljs is looked up in tools/npm/node_modules (scripts/install-deps.sh puts it there), else
# through NODE_PATH; without it, or without node, only our figure is printed.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
ours="$build_dir/components/zinq-format-sparql/zinq-format-sparql-bench"
suite=${ZINQ_W3C_SPARQL_DIR:-$here/../../../../shared/testsuites/w3c/sparql}
# Outside the main tree (a second checkout) the suites are where the build was told they are.
if [[ ! -d $suite && -z ${ZINQ_W3C_SPARQL_DIR:-} && -f $build_dir/CMakeCache.txt ]]; then
  shared=$(sed -n 's/^ZINQ_SHARED_DIR:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
  if [[ -n $shared ]]; then suite=$shared/testsuites/w3c/sparql; fi
fi
tools_modules="$here/../../../tools/npm/node_modules"
if [[ -d $tools_modules ]]; then export NODE_PATH="$tools_modules${NODE_PATH:+:$NODE_PATH}"; fi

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

if command -v node > /dev/null && node -e "require('sparqljs')" 2> /dev/null; then
  node "$here/sparqljs_time.js" --filter "$tmp/ours.txt" > "$tmp/both.txt"
  { read -r _ ours_us _ count; read -r _ format_us; } < <("$ours" --time "$tmp/both.txt")
  read -r _ theirs_us _ _ < <(node "$here/sparqljs_time.js" --time "$tmp/both.txt")
  echo "parse + format, $count W3C syntax queries both read:"
  echo "  zinq parse + format_sparql   $ours_us us per statement (format_sparql alone $format_us)"
  echo "  sparqljs parse + generate    $theirs_us us per statement"
  awk -v a="$theirs_us" -v b="$ours_us" 'BEGIN { printf "  ratio (sparqljs / zinq) %.1f\n", a / b }'
else
  { read -r _ ours_us _ count; read -r _ format_us; } < <("$ours" --time "$tmp/ours.txt")
  echo "parse + format, $count W3C syntax queries: zinq $ours_us us per statement (format alone $format_us)"
  echo "sparqljs not found; no comparison"
fi
