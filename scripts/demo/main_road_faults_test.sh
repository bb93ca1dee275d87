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
source "$root/scripts/demo/road_test_common.sh"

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
