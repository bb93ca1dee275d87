#!/usr/bin/env bash
# The custody service restarted while its data disk is full, on 127.0.0.1 under a temporary
# HOME: it starts once (identity env file, policy and store made), a node puts blocks, the
# service stops; then the disk of its data directory is filled and it is started again. It
# must get ready and read back every acknowledged block, and its identity env file must be
# the one it wrote at the first start. As root the data directory is a tiny tmpfs in a mount
# namespace of the test's own, filled to its last byte; otherwise it is made read-only (0555),
# which a process not run as root cannot get past either.
# Usage: full_disk_test.sh <zinq-zivurerav> <custody-load>
set -u
bin=$(realpath "$1")
load=$(realpath "$2")
command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }

if [ "$(id -u)" = 0 ] && [ -z "${ZINQ_FULL_DISK_NAMESPACE:-}" ]; then
  # The mount stays inside the namespace and goes with it.
  unshare -m --propagation private true 2>/dev/null || {
    echo "skipped: running as root without unshare -m, so no small disk can be made full"
    exit 77
  }
  ZINQ_FULL_DISK_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && { kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
  chmod -R u+w "$tmp" 2>/dev/null
  mountpoint -q "$tmp/data" 2>/dev/null && umount "$tmp/data"
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID ZINQ_NODE_NAME \
      ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR FLY_REGION FLY_ALLOC_ID FLY_MACHINE_ID
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run ZINQ_ZIVURERAV_DATA_DIR=$tmp/data
mkdir -p "$HOME" "$ZINQ_ZIVURERAV_DATA_DIR" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp" ||
  exit 1
data=$ZINQ_ZIVURERAV_DATA_DIR
if [ -n "${ZINQ_FULL_DISK_NAMESPACE:-}" ]; then
  mount -t tmpfs -o size=16m,mode=0700 tmpfs "$data" || fail "cannot mount a tmpfs in the namespace"
fi

node_key=7f3a9c1e5b2d4f608a1c3e5f7092b4d6e8f0a2c4e6081a3c5e7f9b1d3f5a7c9e
node=$("$load" "$node_key" whoami) || fail "whoami"
"$bin" config --data-dir "$data" set --allow-nodes "$node" >/dev/null || fail "allow"
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

start() {  # $1: the run's number
  "$bin" serve --quic-port "$port" --bind-addr 127.0.0.1 >"$tmp/serve.$1.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q "zivurerav ready" "$tmp/serve.$1.log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "serve run $1 did not get ready: $(tail -5 "$tmp/serve.$1.log")"
}
stop() {
  kill -INT "$pid"
  wait "$pid" || fail "exit status after SIGINT"
  pid=
}

start 1
"$load" "$node_key" put 40 "$tmp/acked" >/dev/null || fail "put"
stop
[ -s "$data/.env.zivurerav" ] || fail "no identity env file after the first start"
cp "$data/.env.zivurerav" "$tmp/env.before"

# The disk full, or the directory closed to writes: either way no new file can be made there.
if [ -n "${ZINQ_FULL_DISK_NAMESPACE:-}" ]; then
  dd if=/dev/zero of="$data/filler" bs=64k >/dev/null 2>&1
  how="its tmpfs full ($(df --output=avail -k "$data" | tail -1 | tr -d ' ') KiB free)"
else
  chmod 0555 "$data"
  how="its data directory read-only"
fi
(printf x >"$data/probe") 2>/dev/null && fail "the data directory still takes new files"

start 2
"$load" "$node_key" check "$tmp/acked" >/dev/null || fail "acknowledged blocks do not read back"
stop
cmp -s "$data/.env.zivurerav" "$tmp/env.before" || fail "the identity env file changed"
echo "zinq-zivurerav restarted with $how: ready, $(wc -l <"$tmp/acked") blocks read back"
