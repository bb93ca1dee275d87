#!/usr/bin/env bash
# The most complete flow the system can run today: a Turtle document read, encoded as quads,
# written by the bulk page writer into a state stored in the custody service's packfile store and
# committed; two write branches of it changing one subject, merged by a merge session into one
# merge commit; the merged state loaded after reopening the store and the subject printed as
# Turtle; and a SPARQL query parsed into the statement model.
# It grows as the programs do.
set -euo pipefail
build_dir=${1:-build}
data_dir=$(mktemp -d "${TMPDIR:-/tmp}/zinq-demo.XXXXXX")
trap 'rm -rf "$data_dir"' EXIT
"$build_dir/scripts/demo/zinq-demo" scripts/demo/data/university.ttl "$data_dir"
echo
echo "store on disk:"
(cd "$data_dir" && find . -type f | sort | while read -r f; do
  printf '  %-80s %8d bytes\n' "$f" "$(stat -c %s "$f")"; done)
