#!/usr/bin/env bash
# Cypher parse + lower of 10,000 generated queries, ours beside the outside oracle (the npm
# package @neo4j-cypher/antlr4, a parser generated from a Cypher grammar) on the same corpus in
# the same run; the ratio is ours over theirs in queries per second. The package is looked up
# through NODE_PATH (npm install --prefix /tmp/cypher-oracle @neo4j-cypher/antlr4, then
# NODE_PATH=/tmp/cypher-oracle/node_modules); without it, or without node, only our figure is
# printed.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
ours="$build_dir/components/zinq-parse-gql/zinq-parse-gql-bench"
if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$ours" --corpus > "$tmp/corpus.txt"
ours_qps=$("$ours" --benchmark_filter='^BM_CypherCorpus$' --benchmark_format=json |
  sed -n 's/.*"queries\/s": \([0-9.e+]*\).*/\1/p' | head -n 1)
echo "Cypher parse + lower, $(wc -l < "$tmp/corpus.txt") generated queries:"
printf '  zinq                  %.0f queries/s\n' "$ours_qps"
if command -v node > /dev/null &&
   node -e "require('@neo4j-cypher/antlr4')" 2> /dev/null; then
  theirs=$(node "$here/../scripts/cypher_antlr4_oracle.js" < "$tmp/corpus.txt" |
    sed -n 's/.*(\([0-9]*\) texts\/s).*/\1/p')
  printf '  @neo4j-cypher/antlr4  %.0f queries/s\n' "$theirs"
  awk -v a="$ours_qps" -v b="$theirs" 'BEGIN { printf "  ratio (zinq / antlr4) %.1f\n", a / b }'
else
  echo "  @neo4j-cypher/antlr4 not found through NODE_PATH; no comparison"
fi
