#!/usr/bin/env bash
# The storage walk-through (`make demo-storage`), run by the libraries in one process: a Turtle
# document read, encoded as quads, written by the bulk page writer into a state stored in the
# custody service's packfile store and committed; two write branches of it changing one
# subject, merged by a merge session into one merge commit; the merged state loaded after
# reopening the store and printed as Turtle; and a SPARQL query parsed into the statement model.
#
# Usage: scripts/demo-storage.sh [BUILD_DIR] [FILE] [SUBJECT]
#   FILE defaults to the sample scripts/demo/data/university.ttl; SUBJECT is the IRI of the
#   subject the two branches change (default: the first IRI subject of FILE).
#   KEEP=1 keeps the store on disk and prints where it is.
set -euo pipefail
build_dir=${1:-build}
document=${2:-scripts/demo/data/university.ttl}
subject=${3:-}
data_dir=$(mktemp -d "${TMPDIR:-/tmp}/zinq-demo.XXXXXX")
if [[ "${KEEP:-0}" == 1 ]]; then
  trap 'echo; echo "the store is kept in $data_dir"' EXIT
else
  trap 'rm -rf "$data_dir"' EXIT
fi
"$build_dir/scripts/demo/zinq-demo" "$document" "$data_dir" ${subject:+"$subject"}
echo
echo "store on disk:"
(cd "$data_dir" && find . -type f | sort | while read -r f; do
  printf '  %-80s %8d bytes\n' "$f" "$(stat -c %s "$f")"; done)
