#!/usr/bin/env bash
# A custodian and a node restarted while their data disk is full, on 127.0.0.1 under a
# temporary HOME: both start once (identity env files, node directory, host workspace), the
# node takes an INSERT DATA, both stop; the disk is filled and both are started again. Both must
# get ready, the node must answer the data it took, a write must be refused with an error
# while reads go on being served, and the identity env files must be the ones the first start
# left. As root the data directory is a tiny tmpfs in a mount namespace of the test's own,
# filled to its last byte; otherwise the directory of the env files is made read-only (0555).
# Usage: full_disk_test.sh <zinq-host> <zinq-zivurerav> <statement-client>
set -u
bin=$(realpath "$1")
zivurerav=$(realpath "$2")
client=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
for tool in jq "$PY"; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
"$PY" -c 'import nacl.signing' 2>/dev/null || { echo "skipped: python3-nacl missing"; exit 77; }

if [ "$(id -u)" = 0 ] && [ -z "${ZINQ_FULL_DISK_NAMESPACE:-}" ]; then
  # The mount stays inside the namespace and goes with it.
  unshare -m --propagation private true 2>/dev/null || {
    echo "skipped: running as root without unshare -m, so no small disk can be made full"
    exit 77
  }
  ZINQ_FULL_DISK_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

tmp=$(mktemp -d)
zpid= hpid=
cleanup() {
  for p in $hpid $zpid; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  chmod -R u+w "$tmp" 2>/dev/null
  mountpoint -q "$tmp/data" 2>/dev/null && umount "$tmp/data"
  rm -rf "$tmp"
}
trap cleanup EXIT
plain() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }
fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.err "$tmp"/zivurerav.*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; plain "$f" | tail -8 >&2; }
  done
  exit 1
}

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME XDG_DATA_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID \
      ZINQ_NODE_NAME ZINQ_NODE ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR ZINQ_QUIC_PORT \
      ZINQ_ZIVURERAV_ENDPOINT ZINQ_ZIVURERAV_DATA_DIR FLY_REGION FLY_APP_NAME FLY_ALLOC_ID \
      FLY_MACHINE_ID FLY_PRIVATE_IP ZINQ_REGION ZINQ_LOG ZINQ_WAKE_ENDPOINT
data=$tmp/data
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run ZINQ_DATA_DIR=$data
export ZINQ_ZIVURERAV_DATA_DIR=$data/zivurerav
mkdir -p "$HOME" "$tmp/work" "$data" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp/work" || exit 1
if [ -n "${ZINQ_FULL_DISK_NAMESPACE:-}" ]; then
  mount -t tmpfs -o size=32m,mode=0700 tmpfs "$data" || fail "cannot mount a tmpfs in the namespace"
fi
free_port() {
  "$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

zport=$(free_port)
"$zivurerav" init --quic-port "$zport" --output json >"$tmp/zinit.out" 2>"$tmp/zinit.err" ||
  fail "zinq-zivurerav init"
hport=$(free_port)
secret=$("$PY" -c 'import os; print(os.urandom(32).hex())')
(umask 077 && printf %s "$secret" >"$tmp/key")

run=0
start() {  # the custodian, then the node, each until it is ready
  run=$((run + 1))
  "$zivurerav" serve --quic-port "$zport" --bind-addr 127.0.0.1 >"$tmp/zivurerav.$run.log" 2>&1 &
  zpid=$!
  for _ in $(seq 100); do
    grep -q "zivurerav ready" "$tmp/zivurerav.$run.log" && break
    kill -0 "$zpid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "zivurerav ready" "$tmp/zivurerav.$run.log" || fail "custodian run $run not ready"
  [ "$run" = 1 ] && {
    ZINQ_NODE_SECRET=$secret "$bin" init --output json --port "$hport" >"$tmp/init.out" \
      2>"$tmp/init.err" || fail "zinq-host init"
  }
  "$bin" serve --host 127.0.0.1 >"$tmp/serve.$run.out" 2>"$tmp/serve.$run.err" &
  hpid=$!
  for _ in $(seq 600); do
    grep -q "QUIC protocol handlers registered" "$tmp/serve.$run.err" && return 0
    kill -0 "$hpid" 2>/dev/null || break
    sleep 0.1
  done
  fail "node run $run not ready"
}
stop() {
  kill -INT "$hpid"; wait "$hpid" || fail "node exit status after SIGINT"; hpid=
  kill -INT "$zpid"; wait "$zpid" || fail "custodian exit status after SIGINT"; zpid=
}

start
node=$(jq -r .node_id "$tmp/init.out")
mapfile -t keys < <("$PY" "$here/data/node_keys.py" "$secret")
[ "${keys[0]}" = "$node" ] || fail "the secret derives ${keys[0]}, init printed $node"
ws="urn:zinq:host:${keys[1]}"
ask() { "$client" --port "$hport" --key-file "$tmp/key" --workspace "$ws" "$@"; }
printf '%s\n' 'INSERT DATA { <urn:t:a> <urn:t:p> "1" . <urn:t:b> <urn:t:p> "2" . }' >"$tmp/in.ru"
printf '%s\n' 'INSERT DATA { <urn:t:c> <urn:t:p> "3" . }' >"$tmp/more.ru"
printf '%s\n' 'SELECT (COUNT(*) AS ?n) WHERE { ?s <urn:t:p> ?o }' >"$tmp/count.rq"
count() { ask query "$tmp/count.rq" | sed -n 's/.*<literal[^>]*>\([0-9]*\)<\/literal>.*/\1/p'; }
ask update "$tmp/in.ru" >/dev/null 2>"$tmp/in.err" || fail "insert"
[ "$(count)" = 2 ] || fail "count before the restart: $(count)"
stop
for f in "$data/.env.node1" "$data/zivurerav/.env.zivurerav"; do
  [ -s "$f" ] || fail "no identity env file $f"
done
cp "$data/.env.node1" "$tmp/node.env" && cp "$data/zivurerav/.env.zivurerav" "$tmp/custodian.env"

if [ -n "${ZINQ_FULL_DISK_NAMESPACE:-}" ]; then
  dd if=/dev/zero of="$data/filler" bs=64k >/dev/null 2>&1
  how="their tmpfs full ($(df --output=avail -k "$data" | tail -1 | tr -d ' ') KiB free)"
else
  chmod 0555 "$data" "$data/zivurerav"
  how="the directories of their env files read-only"
fi
(printf x >"$data/probe") 2>/dev/null && fail "the data directory still takes new files"

start
[ "$(count)" = 2 ] || fail "count after the restart: $(count)"
if [ -n "${ZINQ_FULL_DISK_NAMESPACE:-}" ]; then
  ask update "$tmp/more.ru" >/dev/null 2>"$tmp/more.err" && fail "a write succeeded on a full disk"
  grep -q "ERROR" "$tmp/more.err" || fail "the refused write: $(cat "$tmp/more.err")"
  echo "the write on the full disk: $(head -c 200 "$tmp/more.err")"
  [ "$(count)" = 2 ] || fail "count after the refused write: $(count)"
fi
stop
cmp -s "$data/.env.node1" "$tmp/node.env" || fail "the node's identity env file changed"
cmp -s "$data/zivurerav/.env.zivurerav" "$tmp/custodian.env" ||
  fail "the custodian's identity env file changed"
echo "custodian and node restarted with $how: ready, the data read back"
