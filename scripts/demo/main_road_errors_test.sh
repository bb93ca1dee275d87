#!/usr/bin/env bash
# The errors a newcomer meets on the main road, with the programs and commands of
# scripts/demo.sh: no session, an unknown workspace, a syntax error in an uploaded file (the
# reader's message with its line, nothing of the file stored) and in a query (the parse error
# with its position), no node running (two lines: the failure and what to do), no custodian
# running: each a clear line and a non-zero exit, and the node still up after each of its own
# answers.
# Usage: main_road_errors_test.sh <build-dir> <source-root>
set -u
build=$(realpath "$1")
root=$(realpath "$2")
source "$root/scripts/demo/road_test_common.sh"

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

# No node running: the local search's failure and, on its own line, what to do about it.
road_stop_node >>"$log" 2>&1 || fail "the node did not stop cleanly"
expect_error query-no-node "Is a node running?" zinq client query 'ASK { ?s ?p ?o }'
no_node='Error: no reachable ZINQ node found: discovery failed: no ZINQ server found on local network (timed out)
Is a node running? Start one with `zinq host start`.'
[ "$(cat "$tmp/query-no-node.lines")" = "$no_node" ] || fail "query-no-node: $(cat "$tmp/query-no-node.lines")"
road_stop_custodian >>"$log" 2>&1 || fail "the custodian did not stop cleanly"
# No custodian running: the node says so (after its 30-second wait for one) and ends.
expect_error serve-no-custodian "is the custodian running?" zinq-host serve --host 127.0.0.1
echo ok
