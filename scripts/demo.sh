#!/usr/bin/env bash
# The main road, as a user walks it on one machine: the custody service, a node, and the client
# creating a wallet, a session and a workspace, uploading an RDF file and querying it (a SELECT
# with a join and an aggregate, an ASK and a CONSTRUCT), then both programs stopped with Ctrl-C
# (SIGINT) and their exit statuses checked. Every command is printed before it runs, as typed.
#
# Usage: scripts/demo.sh [BUILD_DIR] [FILE]
#   FILE: a Turtle (.ttl), N-Triples (.nt) or RDF/XML (.rdf) file; default the sample
#   scripts/demo/data/campus.ttl with the queries of scripts/demo/queries (a file of one's own
#   gets the general queries of scripts/demo/queries/any).
#   Everything lives in one temporary directory (HOME, both programs' data, the discovery
#   sockets), removed at the end unless KEEP=1; ROAD_DIR=dir uses (and keeps) that directory.
#   Only 127.0.0.1 is used.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
file=${2:-$here/demo/data/campus.ttl}
queries=$here/demo/queries
[[ $file -ef $here/demo/data/campus.ttl ]] || queries=$here/demo/queries/any
source "$here/demo/main_road.sh"

[[ -f $file ]] || { echo "demo: no such file: $file" >&2; exit 1; }
file=$(realpath "$file")
road_syntax "$file" >/dev/null || { echo "demo: $file is not .ttl, .nt or .rdf" >&2; exit 1; }
if [[ -n ${ROAD_DIR:-} ]]; then
  mkdir -p "$ROAD_DIR" && dir=$(realpath "$ROAD_DIR") && keep=1
else
  dir=$(mktemp -d "${TMPDIR:-/tmp}/zinq-demo.XXXXXX") && keep=${KEEP:-0}
fi
finish() {
  local status=$?
  road_cleanup
  if [[ $keep == 1 ]]; then echo; echo "everything of this run is kept in $dir"
  else rm -rf "$dir"; fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM
road_init "$build" "$dir" || exit 1

stopped() {  # stopped LABEL: the step that failed, and the end of the demo
  echo >&2
  echo "demo: stopped at \`$1\` (exit status $(cat "$ROAD_DIR/steps/$1.status" 2>/dev/null || echo '?'))" >&2
  exit 1
}
not_built() {  # not_built COMMAND: the first step whose command is not there yet
  echo >&2
  echo "demo: the next step, \`$1\`, is not built yet; the demo ends here." >&2
  road_stop_node && road_stop_custodian
  exit 1
}
heading() { printf '\n== %s\n' "$*"; }

for p in zinq-zivurerav zinq-host; do
  [[ " ${ROAD_MISSING[*]} " == *" $p "* ]] && { echo "demo: $p is not built (looked in $build)" >&2; exit 1; }
done
echo "A fresh machine in $dir: HOME, the node's and the custodian's data and the discovery"
echo "sockets live there; everything listens on 127.0.0.1."

heading "The custody service keeps the node's blocks"
road_start_custodian || stopped custodian-init

heading "A node: its identity once, then serve"
road_start_node || stopped node-init

heading "A wallet (your identity) and a session on the node"
road_has wallet create || not_built "zinq wallet create"
road_run wallet zinq wallet create || stopped wallet
road_has session create || not_built "zinq session create"
road_run session zinq session create || stopped session

heading "A workspace, made the active one of this directory"
road_has workspace create || not_built "zinq workspace create"
road_run workspace-create zinq workspace create --name demo || stopped workspace-create
road_run workspace-use zinq workspace use demo || stopped workspace-use

heading "Upload the file"
cp "$file" "$ROAD_DIR/work/" || exit 1
road_has upload || not_built "zinq upload"
road_run upload zinq upload "$(basename "$file")" || stopped upload

heading "Query it"
road_has client query || not_built "zinq client query"
for q in "$queries"/*.rq; do
  label=query-$(basename "$q" .rq)
  case $label in
    *select*) road_run "$label" zinq client query --format tsv "$(cat "$q")" || stopped "$label" ;;
    *) road_run "$label" zinq client query "$(cat "$q")" || stopped "$label" ;;
  esac
done

heading "Stop the node, then the custodian (Ctrl-C)"
road_stop_node || { echo "demo: zinq-host serve did not stop cleanly" >&2; exit 1; }
road_stop_custodian || { echo "demo: zinq-zivurerav serve did not stop cleanly" >&2; exit 1; }
echo
echo "The main road ran from start to end."
