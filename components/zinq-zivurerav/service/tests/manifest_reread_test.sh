#!/usr/bin/env bash
# The custody service notices a changed identities.toml at once, on 127.0.0.1 under a temporary
# HOME: a node it does not know is refused with NODE_NOT_ALLOWED; right after (well within the
# service's once-a-second fallback re-read) the node is written into identities.toml and served
# on its next connection; a stranger stays refused when the file changes again.
# Usage: manifest_reread_test.sh <zinq-zivurerav> <custody-load>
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
mkdir -p "$HOME/.config/zinq" "$ZINQ_ZIVURERAV_DATA_DIR" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp" || exit 1

node_key=3c5e7f9b1d3f5a7c9e7f3a9c1e5b2d4f608a1c3e5f7092b4d6e8f0a2c4e6081a
stranger_key=5a7c9e0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccd
node=$("$load" "$node_key" whoami) || fail "whoami"
manifest=$HOME/.config/zinq/identities.toml
write_manifest() {  # write_manifest [node-did]: atomically, as init writes it
  {
    printf '[meta]\nversion = 1\n'
    if [ -n "${1:-}" ]; then
      printf '\n[[host]]\nname = "calm-otter"\nnode_id = "%s"\nquic_port = 4244\ncreated = "2026-01-01T00:00:00Z"\n' "$1"
    fi
  } >"$manifest.tmp" && mv "$manifest.tmp" "$manifest"
}
write_manifest
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

"$bin" serve --quic-port "$port" --bind-addr 127.0.0.1 >>"$tmp/serve.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "zivurerav ready" "$tmp/serve.log" && break
  sleep 0.1
done
grep -q "zivurerav ready" "$tmp/serve.log" || fail "serve did not get ready: $(tail -5 "$tmp/serve.log")"

"$load" "$node_key" put 1 "$tmp/a.ack" >"$tmp/out" 2>&1 && fail "an unknown node was served"
grep -q "NODE_NOT_ALLOWED" "$tmp/out" || fail "the unknown node's refusal: $(cat "$tmp/out")"

write_manifest "$node"
"$load" "$node_key" put 1 "$tmp/b.ack" >"$tmp/out" 2>&1 || fail "the node written a moment ago was refused: $(cat "$tmp/out")"

# The file changed again: read again for a stranger, who is still refused.
write_manifest "$node"
"$load" "$stranger_key" put 1 "$tmp/c.ack" >"$tmp/out" 2>&1 && fail "a stranger was served"
grep -q "NODE_NOT_ALLOWED" "$tmp/out" || fail "the stranger's refusal: $(cat "$tmp/out")"
"$load" "$node_key" check "$tmp/b.ack" >"$tmp/out" 2>&1 || fail "the node's block read back: $(cat "$tmp/out")"

kill -INT "$pid"
wait "$pid" || fail "exit status after SIGINT"
pid=
echo "zinq-zivurerav: identities.toml changes seen on the next connection"
