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
  [[ -n ${ROAD_HPID:-} ]] && kill -0 "$ROAD_HPID" 2>/dev/null && road_stop_node
  [[ -n ${ROAD_ZPID:-} ]] && kill -0 "$ROAD_ZPID" 2>/dev/null && road_stop_custodian
  exit 1
}
not_built() {  # not_built COMMAND: the first step whose command is not there yet
  echo >&2
  echo "demo: the next step, \`$1\`, is not built yet; the demo ends here." >&2
  road_stop_node && road_stop_custodian
  exit 1
}
heading() { printf '\n== %s\n' "$*"; }
# step LABEL WORDS...: one command of the user's; a command not there yet ends the demo cleanly.
step() {
  local label=$1; shift
  road_has "${@:2:2}" || not_built "$*"
  road_run "$label" "$@" && return
  grep -q "is not built yet" "$ROAD_DIR/steps/$label.err" "$ROAD_DIR/steps/$label.out" && not_built "$*"
  stopped "$label"
}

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
step wallet zinq wallet create
step session zinq session create

heading "A workspace, made the active one of this directory"
step workspace-create zinq workspace create --name demo
step workspace-use zinq workspace use demo

heading "Upload the file"
cp "$file" "$ROAD_DIR/work/" || exit 1
step upload zinq upload "$(basename "$file")"

heading "Query it"
for q in "$queries"/*.rq; do
  step "query-$(basename "$q" .rq)" zinq client query --format tsv "$(cat "$q")"
done

heading "Stop the node, then the custodian (Ctrl-C)"
road_stop_node || { echo "demo: zinq-host serve did not stop cleanly" >&2; exit 1; }
road_stop_custodian || { echo "demo: zinq-zivurerav serve did not stop cleanly" >&2; exit 1; }
echo
echo "The main road ran from start to end."
