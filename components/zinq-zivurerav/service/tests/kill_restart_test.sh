#!/usr/bin/env bash
# The custody service as nodes use it, on 127.0.0.1 under a temporary HOME: a node found only
# through the discovery socket puts numbered blocks of 4-64 KiB, 64 at a time; the service is
# killed with SIGKILL in the middle and started again; every put acknowledged before the kill
# reads back byte for byte; then all blocks are put and read back, and DropWorkspace answers
# their count and removes the workspace's directory. A node the service does not know is
# refused. Usage: kill_restart_test.sh <zinq-zivurerav> <custody-load> [blocks, default 1000]
set -u
bin=$1
load=$2
blocks=${3:-1000}
command -v b3sum >/dev/null || { echo "skipped: b3sum is not installed"; exit 77; }
command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }

tmp=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID ZINQ_NODE_NAME \
      ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR FLY_REGION FLY_ALLOC_ID FLY_MACHINE_ID
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run ZINQ_ZIVURERAV_DATA_DIR=$tmp/data
mkdir -p "$HOME" "$ZINQ_ZIVURERAV_DATA_DIR" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp" || exit 1

node_key=7f3a9c1e5b2d4f608a1c3e5f7092b4d6e8f0a2c4e6081a3c5e7f9b1d3f5a7c9e
stranger_key=0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff0
node=$("$load" "$node_key" whoami) || fail "whoami"
"$bin" config --data-dir "$ZINQ_ZIVURERAV_DATA_DIR" set --allow-nodes "$node" >/dev/null || fail "allow"
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

start() {
  "$bin" serve --quic-port "$port" --bind-addr 127.0.0.1 >>"$tmp/serve.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    [ "$(grep -c "zivurerav ready" "$tmp/serve.log")" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "serve did not get ready: $(tail -5 "$tmp/serve.log")"
}

# The socket carries the service's own key id.
start 1
key_id=$(sed -n 's/.*node_id=did:key:\([A-Za-z0-9]*\).*/\1/p' "$tmp/serve.log" | head -1)
[ -S "$XDG_RUNTIME_DIR/zinq/zinq.$key_id.zivurerav" ] || fail "no discovery socket for $key_id"

# A node this machine does not know is refused.
out=$("$load" "$stranger_key" put 1 "$tmp/stranger.ack" 2>&1) && fail "a stranger's put succeeded"
[[ $out == *NODE_NOT_ALLOWED* ]] || fail "stranger: $out"

# Kill the service in the middle of the puts; what was acknowledged must survive.
"$load" "$node_key" put "$blocks" "$tmp/before.ack" 2>"$tmp/put.err" &
loader=$!
for _ in $(seq 500); do
  [ -s "$tmp/before.ack" ] && [ "$(wc -l <"$tmp/before.ack")" -ge $((blocks / 4)) ] && break
  sleep 0.02
done
kill -9 "$pid"
wait "$pid" 2>/dev/null
pid=
# The node would wait for its requests' deadline; what it acknowledged is already on file.
kill -9 "$loader" 2>/dev/null
wait "$loader" 2>/dev/null
acked=$(wc -l <"$tmp/before.ack")
[ "$acked" -gt 0 ] && [ "$acked" -lt "$blocks" ] || fail "the kill did not land during the puts ($acked of $blocks)"
start 2
"$load" "$node_key" check "$tmp/before.ack" >/dev/null || fail "acknowledged puts lost by the kill"

# All blocks, read back exact; the drop counts them and removes the directory.
"$load" "$node_key" put "$blocks" "$tmp/all.ack" || fail "put after restart"
[ "$(sort -n "$tmp/all.ack" | uniq | wc -l)" -eq "$blocks" ] || fail "not every put acknowledged"
"$load" "$node_key" check "$tmp/all.ack" >/dev/null || fail "read back"
workspace_hash=$(printf %s "urn:zinq:workspace:5e1f0c2a-8d3b-4c7e-9f60-1a2b3c4d5e6f" | b3sum --no-names)
dir=$ZINQ_ZIVURERAV_DATA_DIR/workspace/${workspace_hash:0:2}/${workspace_hash:2:2}/$workspace_hash
[ -d "$dir" ] || fail "no workspace directory at $dir"
[ "$("$load" "$node_key" drop)" = "$blocks" ] || fail "drop count"
[ ! -e "$dir" ] || fail "the workspace directory is still there"
kill -INT "$pid"
wait "$pid" || fail "exit status after SIGINT"
pid=
[ ! -e "$XDG_RUNTIME_DIR/zinq/zinq.$key_id.zivurerav" ] || fail "the discovery socket outlived the service"
echo "zinq-zivurerav kill and restart: $acked of $blocks acknowledged before the kill, all read back"
