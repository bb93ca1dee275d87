#!/usr/bin/env bash
# Runs each libFuzzer target of a fuzz build for a bounded time. Exits non-zero on the first
# crash or sanitizer report; the reproducer is left in the fuzz build folder.
set -euo pipefail
build_dir=${1:-build-fuzz}
seconds=${2:-60}
shopt -s nullglob
found=0
for exe in "$build_dir"/components/*/zinq-*_fuzz; do
  found=1
  name=$(basename "$exe")
  corpus="$build_dir/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  seed_dir="components/$(basename "$(dirname "$exe")")/fuzz/seeds/${name#zinq-}"
  [ -d "$seed_dir" ] && seeds=("$seed_dir")
  echo "== $name for ${seconds}s"
  (cd "$build_dir" && "$OLDPWD/$exe" -max_total_time="$seconds" -artifact_prefix="$name-" \
      "$OLDPWD/$corpus" "${seeds[@]/#/$OLDPWD/}")
done
[ "$found" = 1 ] || { echo "no fuzz targets built" >&2; exit 1; }
