#!/usr/bin/env bash
# The errors a newcomer meets on the main road, with the programs and commands of
# scripts/demo.sh: no session, an unknown workspace, a syntax error in an uploaded file (the
# reader's message with its line, nothing of the file stored) and in a query (the parse error
# with its position), no node running, no custodian running: each a clear line and a non-zero
# exit, and the node still up after each of its own answers.
# Usage: main_road_errors_test.sh <build-dir> <source-root>
set -u
build=$(realpath "$1")
root=$(realpath "$2")
PY=/usr/bin/python3
command -v rapper >/dev/null || { echo "skipped: rapper is not installed"; exit 77; }
"$PY" -c 'import rdflib' 2>/dev/null || { echo "skipped: python3-rdflib is missing"; exit 77; }
source "$root/scripts/demo/main_road.sh"

tmp=$(mktemp -d)
upid=
trap '[ -n "$upid" ] && { kill -9 "$upid" 2>/dev/null; wait "$upid" 2>/dev/null; }; road_cleanup; rm -rf "$tmp"' EXIT
road_init "$build" "$tmp/road" >/dev/null || { echo "FAIL: setting up"; exit 1; }
(( ${#ROAD_MISSING[@]} == 0 )) || { echo "FAIL: not built: ${ROAD_MISSING[*]}"; exit 1; }
sample=$root/scripts/demo/data/campus.ttl
queries=$root/scripts/demo/queries
steps=$ROAD_DIR/steps
log=$tmp/log
fail() {
  echo "FAIL: $*"
  echo "--- what ran"; sed 's/\x1b\[[0-9;]*m//g' "$log" | tail -60
  for f in "$ROAD_DIR"/logs/*; do [ -f "$f" ] && { echo "--- $f"; tail -15 "$f" | sed 's/\x1b\[[0-9;]*m//g'; }; done
  exit 1
}
ok() { road_run "$@" >>"$log" 2>&1 || fail "$2 ${3:-} exited with $(cat "$steps/$1.status")"; }
count() {  # count LABEL [FILTER]: the triples the active workspace holds
  ok "$1" zinq client query --format tsv "SELECT (COUNT(*) AS ?n) WHERE { ?s ?p ?o ${2:-} }"
  sed -n 2p "$steps/$1.out"
}
# The large file's own triples: its subjects are all departments' (the upload's statistics are
# triples of the workspace too).
of_large='FILTER(STRSTARTS(STR(?s), "http://www.Department"))'

rapper_count() { rapper -i "$(road_syntax "$1")" -c "$1" 2>&1 | sed -n 's/^rapper: Parsing returned \([0-9]*\) triples$/\1/p'; }
# expect_error LABEL FRAGMENT WORDS...: a non-zero exit whose last line holds FRAGMENT (an
# upload: any line of its report) and whose output has no other line unless the command is an
# upload (its progress lines) or the node (its log).
expect_error() {
  local label=$1 fragment=$2; shift 2
  road_run "$label" "$@" >>"$log" 2>&1 && fail "$label: $* succeeded"
  cat "$steps/$label.err" "$steps/$label.out" | road_plain /dev/stdin | grep -v '^$' >"$tmp/$label.lines"
  if [[ $label == upload* ]]; then  # the file's own line of the upload's report names the reason
    grep -qF -- "$fragment" "$tmp/$label.lines" || fail "$label: no line is about \"$fragment\": $(cat "$tmp/$label.lines")"
  else
    grep -qF -- "$fragment" <(tail -1 "$tmp/$label.lines") || fail "$label: the last line is not about \"$fragment\": $(cat "$tmp/$label.lines")"
  fi
  [[ $label == upload* || $label == serve* || $label == query-no-node ]] || [ "$(wc -l <"$tmp/$label.lines")" = 1 ] || fail "$label: more than one line: $(cat "$tmp/$label.lines")"
  echo "$label: $(tail -1 "$tmp/$label.lines")"
}

road_start_custodian >>"$log" 2>&1 || fail "the custodian did not start"
road_start_node >>"$log" 2>&1 || fail "the node did not start"

# Before anything: no wallet, no session.
cp "$sample" "$ROAD_DIR/work/"
expect_error upload-no-session "zinq session create" zinq upload campus.ttl
ok wallet zinq wallet create
ok session zinq session create
expect_error use-unknown "nosuch" zinq workspace use nosuch
ok ws-create zinq workspace create --name faults
ok ws-use zinq workspace use faults
expect_error upload-unknown-ws "nosuch" zinq upload --workspace nosuch campus.ttl

# A syntax error in an uploaded file: the reader's line, nothing of the file stored.
printf '@prefix ex: <http://example.org/> .\nex:a ex:b ex:c .\nex:d ex:e "unclosed .\n' >"$ROAD_DIR/work/broken.ttl"
base=$(count count-empty)
[ -n "$base" ] || fail "no count in a new workspace: $(cat "$steps/count-empty.out")"
expect_error upload-broken "line 3" zinq upload broken.ttl
[ "$(count count-broken)" = "$base" ] || fail "a part of the broken file was stored: $(cat "$steps/count-broken.out")"
# A syntax error in a query: the parse error with its position.
expect_error query-broken "line 1, column 25" zinq client query 'SELECT ?s WHERE { ?s ?p }'

# No node running: a clear line.
road_stop_node >>"$log" 2>&1 || fail "the node did not stop cleanly"
expect_error query-no-node "Is a node running?" zinq client query 'ASK { ?s ?p ?o }'
road_stop_custodian >>"$log" 2>&1 || fail "the custodian did not stop cleanly"
# No custodian running: the node says so (after its 30-second wait for one) and ends.
expect_error serve-no-custodian "is the custodian running?" zinq-host serve --host 127.0.0.1
echo ok
