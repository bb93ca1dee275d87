#!/usr/bin/env bash
# The main road when things go wrong, with the programs and commands of scripts/demo.sh:
# - the node killed (-9) right after `zinq upload` returned, `serve` started again: the SELECT
#   gives the same rows as before the kill (and as rdflib);
# - the custodian killed (-9) while a large file uploads: the upload fails with a clear error, the
#   node stays up, and once the custodian is back nothing of the file is visible; a retry then
#   succeeds and the workspace holds the file once (its triple count is rapper's);
# (The errors a newcomer meets are main_road_errors_test.sh.)
# Usage: main_road_faults_test.sh <build-dir> <source-root> [large-triples]
# (30,000 triples by default: big enough for the custodian to go while the upload is under way,
# small enough for the node's commit to finish within its bound on a busy machine.)
set -u
build=$(realpath "$1")
root=$(realpath "$2")
large=${3:-30000}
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
ok wallet zinq wallet create
ok session zinq session create
ok ws-create zinq workspace create --name faults
ok ws-use zinq workspace use faults

# The node killed right after the upload returned, then started again: the same rows.
ok upload zinq upload campus.ttl
road_kill9 "$ROAD_HPID" >>"$log" 2>&1
road_start_node >>"$log" 2>&1 || fail "the node did not start again after kill -9"
ok session-again zinq session create
ok query-1-select zinq client query --format tsv "$(cat "$queries/1-select.rq")"
mkdir -p "$tmp/q1" && cp "$queries/1-select.rq" "$tmp/q1/"
"$PY" "$root/scripts/demo/road_oracle.py" "$sample" "$tmp/q1" "$steps" >"$tmp/verdict" 2>&1 \
  || fail "the rows after kill -9 and a restart: $(cat "$tmp/verdict")"
echo "after kill -9 of the node: $(cat "$tmp/verdict")"

# The custodian killed during a large upload.
"$PY" "$root/scripts/demo/gen_university.py" "$large" "$ROAD_DIR/work/large.ttl" >/dev/null || fail "generating the large file"
want=$(rapper_count "$ROAD_DIR/work/large.ttl")
# Made after the node's restart: the wallet made before the kill still makes workspaces.
ok ws-big zinq workspace create --name big
ok ws-big-use zinq workspace use big
base=$(count count-big-empty "$of_large")
road_show zinq upload large.ttl >>"$log"
zinq upload large.ttl >"$steps/upload-large.out" 2>"$steps/upload-large.err" &
upid=$!
# The custodian goes once the upload is under way (its staging branch made, the PUT begun).
for _ in $(seq 600); do grep -q "^Uploading 1 file" "$steps/upload-large.err" && break; kill -0 $upid 2>/dev/null || break; sleep 0.1; done
grep -q "^Uploading 1 file" "$steps/upload-large.err" || fail "the large upload did not start: $(cat "$steps/upload-large.err")"
road_kill9 "$ROAD_ZPID" >>"$log" 2>&1
wait $upid
status=$?
upid=
[ $status -ne 0 ] || fail "the large upload succeeded with its custodian killed: $(cat "$steps/upload-large.out")"
road_plain "$steps/upload-large.err" | grep -v '^$' | tail -1 >"$tmp/large.last"
echo "upload with the custodian killed: status $status, $(cat "$tmp/large.last")"
kill -0 "$ROAD_HPID" 2>/dev/null || fail "the node ended when its custodian was killed"
road_start_custodian >>"$log" 2>&1 || fail "the custodian did not start again"
[ "$(count count-after-kill "$of_large")" = "$base" ] || fail "a half upload is visible: $(cat "$steps/count-after-kill.out") triples"
ok upload-retry zinq upload large.ttl
[ "$(count count-retry "$of_large")" = $((base + want)) ] || fail "after the retry the workspace holds $(sed -n 2p "$steps/count-retry.out") triples, the file $want"
echo "the retry: $want triples, once"
road_stop_node >>"$log" 2>&1 || fail "the node did not stop cleanly"
road_stop_custodian >>"$log" 2>&1 || fail "the custodian did not stop cleanly"
echo ok
