#!/usr/bin/env bash
# Runs every benchmark executable of a bench build, then the comparisons that need an outside
# tool (each component's bench/compare.sh and bench/*_compare.sh, when present).
set -euo pipefail
build_dir=${1:-build-bench}
shopt -s nullglob
for exe in "$build_dir"/components/*/zinq-*-bench; do
  echo "== $(basename "$exe")"
  "$exe" --benchmark_counters_tabular=true
done
for script in components/*/bench/compare.sh components/*/bench/*_compare.sh; do
  echo "== $script"
  bash "$script" "$build_dir"
done
