#!/usr/bin/env bash
# zinq against a real node, as a new user runs it on 127.0.0.1 under a temporary HOME and runtime
# directory: zinq-zivurerav and zinq-host serve started as the node's own test starts them, then
# `zinq client query|update|explain|import` reaching the node through its
# discovery socket (and by --port): the workspace a call names reaches the node (its answer, a
# refusal for a caller without a session, is the node's own text), a call without one is refused
# before any connection, the active workspace of the directory stands in for --workspace;
# anonymous `workspace info|members` calls, again and again, each get the node's own refusal and
# leave the node serving (they once broke its heap some runs after the first); `node logs` and
# `node rename` with the node's own key, and refused without it.
# Usage: node_road_test.sh <zinq> <zinq-host> <zinq-zivurerav> <node_keys.py>
set -u
zinq=$(realpath "$1")
host=$(realpath "$2")
zivurerav=$(realpath "$3")
node_keys=$(realpath "$4")
PY=/usr/bin/python3
for tool in "$host" "$zivurerav"; do
  [[ -x $tool ]] || { echo "skipped: $tool is not built"; exit 77; }
done
"$PY" -c 'import nacl.signing' 2>/dev/null || { echo "skipped: python3-nacl missing"; exit 77; }

tmp=$(mktemp -d)
zpid= hpid=
stop() {  # stop PID by SIGINT, then -9 if it does not end
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -INT "$pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
cleanup() {
  stop "$hpid"
  stop "$zpid"
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*"
  for f in "$tmp"/*.err "$tmp"/*.log; do [[ -f $f ]] && { echo "--- $f"; tail -20 "$f" | sed 's/\x1b\[[0-9;]*m//g'; }; done
  exit 1
}

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME XDG_DATA_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID \
      ZINQ_NODE_NAME ZINQ_NODE ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR ZINQ_QUIC_PORT \
      ZINQ_ZIVURERAV_ENDPOINT ZINQ_ZIVURERAV_DATA_DIR ZINQ_LOG ZINQ_TICKET ZINQ_WORKSPACE
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run ZINQ_DATA_DIR=$tmp/data ZINQ_ZIVURERAV_DATA_DIR=$tmp/zdata
mkdir -p "$HOME" "$tmp/work" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp/work" || exit 1
free_port() { "$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

zport=$(free_port)
"$zivurerav" init --quic-port "$zport" --output json >"$tmp/zinit.out" 2>"$tmp/zinit.err" || die "zinq-zivurerav init"
"$zivurerav" serve --quic-port "$zport" --bind-addr 127.0.0.1 >"$tmp/zivurerav.log" 2>&1 &
zpid=$!
for _ in $(seq 100); do grep -q "zivurerav ready" "$tmp/zivurerav.log" && break; sleep 0.1; done
grep -q "zivurerav ready" "$tmp/zivurerav.log" || die "zinq-zivurerav did not get ready"

hport=$(free_port)
secret=$("$PY" -c 'import os; print(os.urandom(32).hex())')
ZINQ_NODE_SECRET=$secret "$host" init --output json --port "$hport" >"$tmp/init.out" 2>"$tmp/init.err" || die "zinq-host init"
mapfile -t keys < <("$PY" "$node_keys" "$secret")
ws="urn:zinq:host:${keys[1]}"
"$host" serve --host 127.0.0.1 >"$tmp/serve.out" 2>"$tmp/serve.err" &
hpid=$!
for _ in $(seq 600); do
  grep -q "QUIC protocol handlers registered" "$tmp/serve.err" && break
  kill -0 "$hpid" 2>/dev/null || die "zinq-host serve ended"
  sleep 0.1
done
grep -q "QUIC protocol handlers registered" "$tmp/serve.err" || die "zinq-host serve did not register its handlers"

# expect STATUS STDERR-PATTERN ARGS...
expect() {
  local status=$1 pattern=$2
  shift 2
  "$zinq" "$@" >"$tmp/out" 2>"$tmp/err"
  local rc=$?
  local err
  err=$(cat "$tmp/err")
  [[ $rc == "$status" ]] || fail "zinq $*: status $rc, wanted $status (stderr: $err)"
  # shellcheck disable=SC2053
  [[ $err == $pattern ]] || fail "zinq $*: stderr '$err' does not match '$pattern'"
}

absent=urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f
unauthorized="Error: server error (UNAUTHORIZED): did:key:z6Mk* has no Reader membership in $ws"

# Through the discovery socket, and by the node's port.
expect 1 "Error: server error (WORKSPACE_ERROR): workspace not found: $absent" client query --workspace "$absent" 'ASK {}'
expect 1 "Error: server error (WORKSPACE_ERROR): workspace not found: $absent" --port "$hport" client query --workspace "$absent" 'ASK {}'
expect 1 "$unauthorized" client query --workspace "$ws" 'ASK {}'
expect 1 "$unauthorized" client explain --workspace "$ws" 'SELECT * WHERE { ?s ?p ?o }'
expect 1 "Error: server error (UNAUTHORIZED): did:key:z6Mk* has no Writer membership in $ws" \
  client update --workspace "$ws" 'INSERT DATA { <http://e/a> <http://e/p> 1 }'
printf '<http://e/a> <http://e/p> "1" .\n' >data.nt
expect 1 "Error: *" client import --workspace "$ws" data.nt

# No workspace: refused before anything is dialled (the same with the node stopped would hang
# nowhere either: the refusal comes first).
expect 1 "Error: no workspace selected — pass --workspace or run \`zinq workspace use <workspace>\`" client query 'ASK {}'
# The directory's active workspace stands in for --workspace.
"$zinq" workspace use "$ws" >"$tmp/out" 2>"$tmp/err" || fail "workspace use: $(cat "$tmp/err")"
expect 1 "$unauthorized" client query 'ASK {}'
expect 1 "$unauthorized" --port "$hport" client query --format tsv 'SELECT * WHERE { ?s ?p ?o }'

# Logging: warnings only by default (the runs above printed nothing but their error line); with
# -v the client's informational events show.
"$zinq" -v client query --workspace "$ws" 'ASK {}' >"$tmp/out" 2>"$tmp/err"
grep -q "INFO.*connected to local node via discovery socket" "$tmp/err" || fail "zinq -v shows no INFO event: $(cat "$tmp/err")"
"$zinq" client query --workspace "$ws" 'ASK {}' >"$tmp/out" 2>"$tmp/err"
grep -q "INFO" "$tmp/err" && fail "zinq without -v shows INFO events: $(cat "$tmp/err")"

# Anonymous workspace calls, over and over: the node answers each and is still there after.
for _ in 1 2 3 4 5; do
  expect 1 "Error: server error (UNAUTHORIZED): workspace info requires an authenticated caller" workspace info "$ws"
  expect 1 "Error: server error (UNAUTHORIZED): workspace members requires an authenticated caller" workspace members "$ws"
  expect 1 "Error: server error (NOT_FOUND): workspace not found: $absent" workspace info "$absent"
done
kill -0 "$hpid" 2>/dev/null || die "zinq-host serve ended after anonymous workspace calls"
expect 1 "$unauthorized" client query 'ASK {}'

# The node's administration and log are its operator's: the node of this machine is dialled
# with its own key (identities.toml and the credential store, as the node reads them), anyone
# else is refused with the node's own text.
"$zinq" -v node logs --tail 50 >"$tmp/out" 2>"$tmp/err" || fail "node logs: $(cat "$tmp/err")"
grep -q "zinq_network::handler::sparql: accepted connection" "$tmp/err" \
  || fail "node logs re-emitted none of the node's events: $(head -5 "$tmp/err")"
[[ ! -s $tmp/out ]] || fail "node logs wrote to stdout: $(cat "$tmp/out")"
grep -q "$secret" "$tmp/err" && fail "the node secret was shown"
operator_only="server error (UNAUTHORIZED): node administration requires the node's operator identity"
ZINQ_CONFIG_DIR=$tmp/elsewhere expect 1 "Error: log stream error: $operator_only" node logs
ZINQ_CONFIG_DIR=$tmp/elsewhere expect 1 "Error: $operator_only" node rename other-name
"$zinq" node rename calm-otter-two >"$tmp/out" 2>"$tmp/err" || fail "node rename: $(cat "$tmp/err")"
[[ $(cat "$tmp/out") == 'Node renamed to "calm-otter-two"' ]] \
  || fail "node rename: $(cat "$tmp/out")"

stop "$hpid"
hpid=
expect 1 "Error: no reachable ZINQ node found*" client query 'ASK {}'

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all node road checks passed"
