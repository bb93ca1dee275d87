#!/usr/bin/env bash
# zinq-host serve as a new user runs it, on 127.0.0.1 under a temporary HOME and runtime
# directory: zinq-zivurerav init and serve, zinq-host init --output json with ZINQ_NODE_SECRET,
# zinq-host serve --host 127.0.0.1. Then: the registered protocols in order and only 127.0.0.1
# bound; a wrong first frame answered in band; a blob get and a download without a session refused
# in band by the workspace's membership check; a second serve and destroy refused while it runs;
# LUBM data loaded in INSERT DATA batches with the node killed (-9) among acknowledged batches and
# restarted, several times: every acknowledged batch is there and the one in flight is there whole
# or not at all (triple counts against the distinct lines of the batches, counted apart); Q1, Q14
# against rdflib and an ASK against roqet on the same file; a created branch is there
# after a restart, and a dropped branch and the data of a dropped "main" stay gone; SIGINT and SIGTERM stop it with their
# lines, "Node daemon stopped." and status 0. Node administration: a stranger's destroy and
# rename refused, the operator's rename answered with the normalised name, and the operator's
# destroy stops the node with the WARN "zinq-host stopping (destroy requested)" and status 0.
# Usage: serve_test.sh <zinq-host> <zinq-zivurerav> <statement-client> [lines [batch]]
# (4,000 lines of LUBM(1) in batches of 500 by default; the whole university by hand.)
set -u
bin=$(realpath "$1")
zivurerav=$(realpath "$2")
client=$(realpath "$3")
lines=${4:-4000}
batch=${5:-500}
here=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
for tool in jq roqet "$PY"; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
"$PY" -c 'import nacl.signing, rdflib' 2>/dev/null || { echo "skipped: python3-nacl or python3-rdflib missing"; exit 77; }

tmp=$(mktemp -d)
zpid= hpid= lpid=
cleanup() {
  for p in $lpid $hpid $zpid; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/serve.*.err; do [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" | sed 's/\x1b\[[0-9;]*m//g' >&2; }; done
  exit 1
}

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME XDG_DATA_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID \
      ZINQ_NODE_NAME ZINQ_NODE ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR ZINQ_QUIC_PORT \
      ZINQ_ZIVURERAV_ENDPOINT ZINQ_ZIVURERAV_DATA_DIR FLY_REGION FLY_APP_NAME FLY_ALLOC_ID \
      FLY_MACHINE_ID FLY_PRIVATE_IP ZINQ_REGION ZINQ_LOG ZINQ_WAKE_ENDPOINT
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run ZINQ_DATA_DIR=$tmp/data ZINQ_ZIVURERAV_DATA_DIR=$tmp/zdata
mkdir -p "$HOME" "$tmp/work" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp/work" || exit 1
free_port() { "$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
plain() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }

# The custodian.
zport=$(free_port)
"$zivurerav" init --quic-port "$zport" --output json >"$tmp/zinit.out" 2>"$tmp/zinit.err" || fail "zinq-zivurerav init: $(cat "$tmp/zinit.err")"
"$zivurerav" serve --quic-port "$zport" --bind-addr 127.0.0.1 >"$tmp/zivurerav.log" 2>&1 &
zpid=$!
for _ in $(seq 100); do grep -q "zivurerav ready" "$tmp/zivurerav.log" && break; sleep 0.1; done
grep -q "zivurerav ready" "$tmp/zivurerav.log" || fail "zinq-zivurerav did not get ready: $(cat "$tmp/zivurerav.log")"

# The node, its key and its host workspace computed apart.
hport=$(free_port)
secret=$("$PY" -c 'import os; print(os.urandom(32).hex())')
ZINQ_NODE_SECRET=$secret "$bin" init --output json --port "$hport" >"$tmp/init.out" 2>"$tmp/init.err" || fail "init: $(cat "$tmp/init.err")"
node=$(jq -r .node_id "$tmp/init.out")
key_id=$(jq -r .key_id "$tmp/init.out")
mapfile -t keys < <("$PY" "$here/data/node_keys.py" "$secret")
[ "${keys[0]}" = "$node" ] || fail "the secret derives ${keys[0]}, init printed $node"
ws="urn:zinq:host:${keys[1]}"
nodedir=$ZINQ_DATA_DIR/host/$key_id
(umask 077 && printf %s "$secret" >"$tmp/key")
ask() { "$client" --port "$hport" --key-file "$tmp/key" --workspace "$ws" "$@"; }

run=0
start_node() {  # the node in the background, until its handlers are registered
  run=$((run + 1))
  "$bin" serve --host 127.0.0.1 >"$tmp/serve.$run.out" 2>"$tmp/serve.$run.err" &
  hpid=$!
  for _ in $(seq 600); do
    grep -q "QUIC protocol handlers registered" "$tmp/serve.$run.err" && return 0
    kill -0 "$hpid" 2>/dev/null || fail "serve run $run ended: $(plain "$tmp/serve.$run.err" | tail -5)"
    sleep 0.1
  done
  fail "serve run $run did not register its handlers"
}
kill_node() { kill -9 "$hpid"; wait "$hpid" 2>/dev/null; hpid=; }
stop_node() {  # stop_node SIGINT|SIGTERM: the stop lines, the text and status 0
  local signal=$1
  kill -s "$signal" "$hpid"
  wait "$hpid"
  local status=$?
  hpid=
  [ $status -eq 0 ] || fail "serve ended with $status after $signal"
  [ "$(cat "$tmp/serve.$run.out")" = "Node daemon stopped." ] || fail "stdout after $signal: $(cat "$tmp/serve.$run.out")"
  plain "$tmp/serve.$run.err" | grep -o "zinq-host stopping ($signal)\|QUIC runtime shutdown complete\|graceful shutdown complete" \
    | tr '\n' '|' >"$tmp/stoplines"
  [ "$(cat "$tmp/stoplines")" = "zinq-host stopping ($signal)|QUIC runtime shutdown complete|graceful shutdown complete|" ] \
    || fail "stop lines after $signal: $(cat "$tmp/stoplines")"
  [ ! -e "$nodedir/zinq.pid" ] || fail "zinq.pid left behind after $signal"
}
count() {  # the triples of the default graph
  printf 'SELECT (COUNT(*) AS ?n) WHERE { ?s ?p ?o }' >"$tmp/count.rq"
  ask query "$tmp/count.rq" | sed -n 's/.*<literal[^>]*>\([0-9]*\)<\/literal>.*/\1/p'
}

# First run: what it registered, where it listens, how a wrong first frame is answered.
start_node
err=$tmp/serve.1.err
protocols="zinq/sparql/1, zinq/cypher/1, zinq/gql/1, zinq/delegation/1, zinq/branch-replication/1,"
protocols+=" zinq/node-query/1, zinq/admin/1, zinq/gossip/1, zinq/graph-store/1, zinq/download/1,"
protocols+=" zinq/logs/1, zinq/session/1, zinq/workspace/1, zinq/branch/1, zinq/blob/1,"
protocols+=" zinq/transaction/1, zinq/wallet/1, zinq/task/1, zinq/workspace-query/1"
plain "$err" | grep -q "QUIC protocol handlers registered protocols=$protocols\$" \
  || fail "registered protocols: $(plain "$err" | grep 'handlers registered')"
for _ in $(seq 50); do grep -q "node daemon started" "$err" && break; sleep 0.1; done
banner=$(plain "$err" | grep "node daemon started (QUIC transport only)")
[[ $banner == *"node_did=$node bind_addrs=127.0.0.1:$hport discovery="* ]] || fail "banner: $banner"
if command -v ss >/dev/null; then
  # The node's port and its custody client's socket: loopback only.
  bound=$(ss -H -u -a -n -p 2>/dev/null | grep "pid=$hpid," | awk '{print $4}' | sort -u)
  grep -qx "127.0.0.1:$hport" <<<"$bound" || fail "the node's port is not bound on 127.0.0.1: $bound"
  ! grep -qv '^127\.0\.0\.1:' <<<"$bound" || fail "the node has sockets beyond 127.0.0.1: $bound"
fi
[ "$(ask probe zinq/admin/1)" = "StatementError PROTOCOL_ERROR: expected AdminRequest, got StatementRequest" ] \
  || fail "admin probe: $(ask probe zinq/admin/1)"
[ "$(ask probe zinq/task/1)" = "frame 191" ] || fail "task probe: $(ask probe zinq/task/1)"
# Node administration: a stranger's key is refused and changes nothing; the node's own key
# renames it (identities.toml gets the name as the node made it).
(umask 077 && "$PY" -c 'import os; print(os.urandom(32).hex())' >"$tmp/stranger.key")
stranger() { ask --client-key-file "$tmp/stranger.key" "$@"; }
refused='Error { code: "UNAUTHORIZED", message: "node administration requires the node'"'"'s operator identity" }'
[ "$(stranger admin destroy)" = "$refused" ] || fail "a stranger's destroy: $(stranger admin destroy)"
[ "$(stranger admin rename taken)" = "$refused" ] || fail "a stranger's rename: $(stranger admin rename taken)"
kill -0 "$hpid" 2>/dev/null || fail "the node stopped after a stranger's destroy"
[ "$(ask admin rename 'Serve Node')" = 'Renamed { name: "serve-node" }' ] || fail "rename: $(ask admin rename 'Serve Node')"
grep -q '"serve-node"' "$HOME/.config/zinq/identities.toml" || fail "identities.toml after the rename: $(cat "$HOME/.config/zinq/identities.toml")"
# The graph-store and transaction services answer a frame of the wrong type in band.
[ "$(ask probe zinq/graph-store/1)" = "frame 41" ] || fail "graph-store probe: $(ask probe zinq/graph-store/1)"
[ "$(ask probe zinq/transaction/1)" = "frame 131" ] || fail "transaction probe: $(ask probe zinq/transaction/1)"
# The blob and download services reach the node's executors: a request without a session is
# refused by the workspace's membership check, in band.
cid=$(printf '%064d' 0)
blob_refused="Error FORBIDDEN: an anonymous caller has no membership in $ws"
[ "$(ask blob get "$cid")" = "$blob_refused" ] || fail "anonymous blob get: $(ask blob get "$cid")"
download_refused="refused application/trig: UNAUTHORIZED: an anonymous caller has no Reader"
download_refused+=" membership in $ws"
[ "$(ask download)" = "$download_refused" ] || fail "anonymous download: $(ask download)"

# While it serves: a second serve of the node and destroy refuse, and nothing is removed.
"$bin" serve --host 127.0.0.1 >"$tmp/second.out" 2>"$tmp/second.err"
[ $? -eq 1 ] || fail "a second serve must exit 1"
grep -q "^Error: cannot serve node $node: .*zinq.pid is locked by another process" "$tmp/second.err" || fail "second serve: $(tail -1 "$tmp/second.err")"
"$bin" destroy --yes >"$tmp/destroy.out" 2>"$tmp/destroy.err"
[ $? -eq 1 ] && [ -d "$nodedir" ] || fail "destroy while serving: $(tail -1 "$tmp/destroy.err")"

# The data, and the triple count after each prefix of batches (distinct lines).
"$client" lubm "$tmp/lubm.nt" || fail "LUBM generation"
head -n "$lines" "$tmp/lubm.nt" | grep -v '^$' >"$tmp/data.nt"
base=$(count)
[ -n "$base" ] || fail "no count before loading"
mapfile -t expect < <("$PY" - "$tmp/data.nt" "$batch" "$base" <<'PY'
import sys
lines = [l for l in open(sys.argv[1]).read().split("\n") if l]
size, base = int(sys.argv[2]), int(sys.argv[3])
seen = set()
print(base)
for start in range(0, len(lines), size):
    seen.update(lines[start:start + size])
    print(base + len(seen))
PY
)
batches=$((${#expect[@]} - 1))

# Loads killed among acknowledged batches, three times, then one to the end.
next=0 kills=0
rm -f "$tmp/acks"
while :; do
  acked_before=$next
  ask load "$tmp/data.nt" "$batch" "$next" "$tmp/acks" >"$tmp/load.out" 2>"$tmp/load.err" &
  lpid=$!
  if [ $kills -lt 3 ] && [ $next -lt $((batches - 1)) ]; then
    target=$((acked_before + 1 + RANDOM % 2))
    while kill -0 "$lpid" 2>/dev/null; do
      [ -f "$tmp/acks" ] && [ -n "$(tail -1 "$tmp/acks")" ] && [ $(($(tail -1 "$tmp/acks") + 1)) -ge $target ] && break
      sleep 0.05
    done
    sleep "0.$((RANDOM % 10))"
    kill_node
    kills=$((kills + 1))
    wait "$lpid" 2>/dev/null
    lpid=
    acked=$(( $(tail -1 "$tmp/acks") + 1 ))
    start_node
    got=$(count)
    if [ "$got" = "${expect[$acked]}" ]; then
      next=$acked
    elif [ $acked -lt $batches ] && [ "$got" = "${expect[$((acked + 1))]}" ]; then
      next=$((acked + 1))
    else
      fail "after kill $kills: $got triples; $acked batches acknowledged (${expect[$acked]}), with the one in flight ${expect[$((acked + 1))]:-none}"
    fi
    echo "kill $kills: $acked acknowledged, $((next - acked)) in flight landed, $got triples"
    [ $next -ge $batches ] && break
  else
    wait "$lpid" || fail "the last load failed: $(cat "$tmp/load.err")"
    lpid=
    break
  fi
done
[ "$(count)" = "${expect[$batches]}" ] || fail "after the loads: $(count) triples, expected ${expect[$batches]}"

# Q1 and Q14 against rdflib (rows as multisets), an ASK against roqet, on the same file.
prefixes='PREFIX rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#>
PREFIX ub: <http://swat.cse.lehigh.edu/onto/univ-bench.owl#>'
printf '%s\nSELECT * WHERE { ?X rdf:type ub:GraduateStudent . ?X ub:takesCourse <http://www.University0.edu/Department0/GraduateCourse0> }\n' "$prefixes" >"$tmp/Q1.rq"
printf '%s\nSELECT * WHERE { ?X rdf:type ub:UndergraduateStudent }\n' "$prefixes" >"$tmp/Q14.rq"
for q in Q1 Q14; do ask query "$tmp/$q.rq" >"$tmp/$q.srx" || fail "$q through the node"; done
"$PY" - "$tmp/data.nt" "$tmp/Q1" "$tmp/Q14" >"$tmp/verdicts" <<'PY' || fail "rdflib: $(cat "$tmp/verdicts")"
import sys, collections, rdflib
from rdflib.query import Result
def rows(result):
    return collections.Counter(tuple(sorted((str(v), str(row[v])) for v in result.vars if row[v] is not None)) for row in result)
graph = rdflib.Graph()
graph.parse(sys.argv[1], format="nt")
for stem in sys.argv[2:]:
    ours = rows(Result.parse(open(stem + ".srx", "rb"), format="xml"))
    theirs = rows(graph.query(open(stem + ".rq").read()))
    print(stem.rsplit("/", 1)[-1], "same" if ours == theirs else "differ", sum(ours.values()), sum(theirs.values()))
PY
cat "$tmp/verdicts"
[ "$(grep -c ' same ' "$tmp/verdicts")" = 2 ] || fail "Q1/Q14 differ from rdflib: $(cat "$tmp/verdicts")"
! grep -q ' same 0 ' "$tmp/verdicts" || fail "a query with no rows shows nothing: $(cat "$tmp/verdicts")"
# The native rows of Q14 as the timing command reads them (in place) and as the record decoder
# reads them, both as many as rdflib's.
q14_rows=$(awk '$1 == "Q14" { print $4 }' "$tmp/verdicts")
q14_read=$(ask rows "$tmp/Q14.rq") || fail "Q14 as native rows"
[ "$q14_read" = "$q14_rows $q14_rows" ] || fail "Q14 native rows: $q14_read, rdflib $q14_rows"
# Its timing line: the rows, and the medians of the time to the first frame and of the wait
# from the last frame to the stream's end, each within the round trip.
q14_timed=$(ask time 0 3 "$tmp/Q14.rq" | grep '^query ') || fail "Q14 timed"
echo "$q14_timed" | awk -v rows="$q14_rows" 'NF == 7 && $2 == "Q14" && $4 == rows && $6 > 0 &&
  $6 <= $3 && $7 >= 0 && $7 <= $3 { ok = 1 } END { exit !ok }' || fail "Q14 timing line: $q14_timed"
printf '%s\nASK { <http://www.University0.edu/Department0/GraduateStudent23> ub:takesCourse ?c }\n' "$prefixes" >"$tmp/ask.rq"
ours=$(ask ask "$tmp/ask.rq") || fail "ASK through the node"
theirs=$(roqet -q -i sparql -r xml -D "$tmp/data.nt" "$tmp/ask.rq" 2>/dev/null | sed -n 's/.*<boolean>\(.*\)<\/boolean>.*/\1/p')
[ -n "$theirs" ] && [ "$ours" = "$theirs" ] || fail "ASK: node $ours, roqet $theirs"

# A created branch is there after a restart; a dropped branch stays gone, and so do the data
# of a dropped "main".
printf "CREATE BRANCH 'gone'" >"$tmp/b1.ru"
printf "DROP BRANCH 'gone'" >"$tmp/b2.ru"
printf "DROP BRANCH 'main'" >"$tmp/b3.ru"
printf "CREATE BRANCH 'kept'" >"$tmp/b4.ru"
printf "DROP BRANCH 'kept'" >"$tmp/b5.ru"
for f in b1 b2 b4; do ask update "$tmp/$f.ru" >/dev/null 2>"$tmp/$f.err" || fail "$f: $(cat "$tmp/$f.err")"; done
stop_node SIGINT
start_node
ask update "$tmp/b2.ru" >/dev/null 2>"$tmp/b2again.err"
[ $? -eq 3 ] && grep -q 'branch "gone" does not exist' "$tmp/b2again.err" || fail "the dropped branch after a restart: $(cat "$tmp/b2again.err")"
ask update "$tmp/b5.ru" >/dev/null 2>"$tmp/b5.err" || fail "the created branch after a restart: $(cat "$tmp/b5.err")"
[ "$(count)" = "${expect[$batches]}" ] || fail "the data after a graceful restart: $(count)"
ask update "$tmp/b3.ru" >/dev/null 2>"$tmp/b3.err" || fail "DROP BRANCH 'main': $(cat "$tmp/b3.err")"
[ "$(count)" = "$base" ] || fail "after DROP BRANCH 'main': $(count) triples"
stop_node SIGTERM
start_node
[ "$(count)" = "$base" ] || fail "the data of the dropped main came back after a restart: $(count) triples"
# The operator's destroy: "Accepted", then the node stops through its destroy cause.
[ "$(ask admin destroy)" = "Accepted" ] || fail "destroy: $(ask admin destroy)"
wait "$hpid"
status=$?
hpid=
[ $status -eq 0 ] || fail "serve ended with $status after a destroy"
[ "$(cat "$tmp/serve.$run.out")" = "Node daemon stopped." ] || fail "stdout after a destroy: $(cat "$tmp/serve.$run.out")"
plain "$tmp/serve.$run.err" | grep -o "WARN.*zinq-host stopping (destroy requested)\|QUIC runtime shutdown complete\|graceful shutdown complete" \
  | sed 's/^WARN.*zinq-host/zinq-host/' | tr '\n' '|' >"$tmp/stoplines"
[ "$(cat "$tmp/stoplines")" = "zinq-host stopping (destroy requested)|QUIC runtime shutdown complete|graceful shutdown complete|" ] \
  || fail "stop lines after a destroy: $(cat "$tmp/stoplines")"

# The secret in no output.
! grep -rq "$secret" "$tmp"/serve.*.out "$tmp"/serve.*.err "$nodedir/logs" || fail "the secret appears in an output or a log"
echo ok
