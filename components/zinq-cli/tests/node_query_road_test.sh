#!/usr/bin/env bash
# `zinq node status` and `zinq node list --json` against a real `zinq-host serve` on 127.0.0.1
# (temporary HOME and runtime directory, zinq-zivurerav beside it as the node expects): both
# print the node's own profile, fetched over "zinq/node-query/1". The node's did:key is worked
# out apart from the programs, by python3-nacl from the secret the node was given.
# Usage: node_query_road_test.sh <zinq> <zinq-host> <zinq-zivurerav> <node_keys.py>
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
  for f in "$tmp"/*.err "$tmp"/*.log; do [[ -f $f ]] && { echo "--- $f"; tail -20 "$f"; }; done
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
did=${keys[0]}
"$host" serve --host 127.0.0.1 >"$tmp/serve.out" 2>"$tmp/serve.err" &
hpid=$!
for _ in $(seq 600); do
  grep -q "QUIC protocol handlers registered" "$tmp/serve.err" && break
  kill -0 "$hpid" 2>/dev/null || die "zinq-host serve ended"
  sleep 0.1
done
grep -q "QUIC protocol handlers registered" "$tmp/serve.err" || die "zinq-host serve did not register its handlers"

# Status, found through the discovery socket and by the node's port: the node's own id.
for how in "" "--port $hport"; do
  # shellcheck disable=SC2086
  "$zinq" $how node status --long >"$tmp/status.out" 2>"$tmp/status.err" ||
    fail "zinq $how node status: $(cat "$tmp/status.err")"
  grep -q "Node ID.*$did" "$tmp/status.out" || fail "zinq $how node status does not name $did: $(cat "$tmp/status.out")"
  grep -q "Role.*[Hh]ost" "$tmp/status.out" || fail "zinq $how node status does not show the host role: $(cat "$tmp/status.out")"
done
name=$(sed -n 's/.*Node Name[^A-Za-z0-9]*\([A-Za-z0-9-]*\).*/\1/p' "$tmp/status.out" | head -1)
[[ -n $name ]] || fail "no node name in the status: $(cat "$tmp/status.out")"

# The list as JSON lines: the node's own profile first, once, with the same id and name (the
# custody service on this machine may follow as a peer).
"$zinq" node list --json >"$tmp/list.out" 2>"$tmp/list.err" || fail "zinq node list --json: $(cat "$tmp/list.err")"
"$PY" - "$tmp/list.out" "$secret" "$did" "$name" <<'PYEOF' || fail "zinq node list --json: $(cat "$tmp/list.out")"
import json, sys
import nacl.signing
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
key = list(nacl.signing.SigningKey(bytes.fromhex(sys.argv[2])).verify_key.encode())
def same_node(value):
    return value == sys.argv[3] or value == key or (isinstance(value, dict) and
                                                    same_node(value.get("id")))
own = [l for l in lines if same_node(l.get("node_id"))]
assert len(own) == 1 and same_node(lines[0].get("node_id")), lines
assert own[0]["name"] == sys.argv[4], own[0]
PYEOF

[[ $failures == 0 ]] || exit 1
echo "node-query road: status and list name $did"
