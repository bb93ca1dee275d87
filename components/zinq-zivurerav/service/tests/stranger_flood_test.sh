#!/usr/bin/env bash
# A node the custody service does not know floods it, on 127.0.0.1 under a temporary HOME: one
# connection, 64 streams at once, each announcing a request frame of the largest size (16 MiB)
# and sending all of it. Every stream is refused with NODE_NOT_ALLOWED, the service's resident
# memory stays within a few MB of what it was before, and a known node is served afterwards.
# Usage: stranger_flood_test.sh <zinq-zivurerav> <custody-load>
set -u
bin=$1
load=$2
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

"$bin" serve --quic-port "$port" --bind-addr 127.0.0.1 >>"$tmp/serve.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "zivurerav ready" "$tmp/serve.log" && break
  sleep 0.1
done
grep -q "zivurerav ready" "$tmp/serve.log" || fail "serve did not get ready: $(tail -5 "$tmp/serve.log")"

rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status"; }

# The known node's work first, so that what serving costs anyway is already in the baseline.
"$load" "$node_key" put 64 "$tmp/warm.ack" >/dev/null || fail "warm-up put"
before=$(rss_kib)
refused=$("$load" "$stranger_key" flood 64) || fail "flood did not run"
after=$(rss_kib)
[ -n "$after" ] || fail "the service died during the flood: $(tail -5 "$tmp/serve.log")"
[ "$refused" = 64 ] || fail "$refused of 64 flood streams were answered NODE_NOT_ALLOWED"
growth=$((after - before))
[ "$growth" -le 8192 ] || fail "resident memory grew by $growth KiB during the flood ($before -> $after KiB)"

"$load" "$node_key" put 64 "$tmp/after.ack" >/dev/null || fail "a known node's put after the flood"
"$load" "$node_key" check "$tmp/after.ack" >/dev/null || fail "read back after the flood"
kill -INT "$pid"
wait "$pid" || fail "exit status after SIGINT"
pid=
echo "zinq-zivurerav stranger flood: 64 streams of 16 MiB refused; resident memory $before -> $after KiB"
