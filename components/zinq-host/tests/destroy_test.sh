#!/usr/bin/env bash
# `zinq-host destroy` on node directories made by hand under a temporary HOME: a PID in zinq.pid
# refuses and removes nothing; other content is warned about and removed; a lock held on
# zinq.pid (with flock(2), as a serving node holds it) refuses; stdin from a file is refused;
# answers typed on a pseudo-terminal (python3 pty) confirm or abort; --yes destroys and names on
# standard error where the node's identity remains.
# Usage: destroy_test.sh <zinq-host>
set -u
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
"$PY" -c 'import nacl.signing' 2>/dev/null || { echo "skipped: python3-nacl missing"; exit 77; }

tmp=$(mktemp -d)
holder=
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME ZINQ_NODE ZINQ_NODE_SECRET ZINQ_QUIC_PORT ZINQ_LOG
export HOME=$tmp/home ZINQ_DATA_DIR=$tmp/data
mkdir -p "$HOME/.config/zinq" && cd "$tmp" || exit 1

# A node directory as init leaves it, for a fresh key; prints the directory.
make_node() {
  rm -rf "$ZINQ_DATA_DIR/host"
  local secret did
  secret=$("$PY" -c 'import os; print(os.urandom(32).hex())')
  did=$("$PY" "$here/data/node_keys.py" "$secret" | sed -n 1p)
  local dir=$ZINQ_DATA_DIR/host/${did#did:key:}
  mkdir -p "$dir/logs" "$dir/workspaces/x"
  printf %s "${did#did:key:}" >"$dir/identity.dat"
  echo "$dir"
}

# A PID: refused, nothing removed.
dir=$(make_node)
printf '1234\n' >"$dir/zinq.pid"
"$bin" destroy --yes >"$tmp/out" 2>"$tmp/err"; [ $? -eq 1 ] || fail "PID 1234 must exit 1"
[ "$(tail -1 "$tmp/err")" = "Error: A zinq server (PID 1234) is still running on $dir. Stop it first with Ctrl-C or \`kill 1234\`." ] \
  || fail "PID message: $(cat "$tmp/err")"
[ -f "$dir/zinq.pid" ] && [ -d "$dir/workspaces/x" ] || fail "the refused destroy removed something"

# A lock held on zinq.pid: refused whatever the file says.
printf 'abc' >"$dir/zinq.pid"
# The holder takes the lock as flock(2) does for flock(1), says so, and waits to be stopped.
"$PY" - "$dir/zinq.pid" "$tmp/held" <<'PY' &
import fcntl, sys, time
f = open(sys.argv[1])
fcntl.flock(f, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(120)
PY
holder=$!
for _ in $(seq 100); do [ -e "$tmp/held" ] && break; sleep 0.05; done
[ -e "$tmp/held" ] || fail "the lock holder did not start"
"$bin" destroy --yes >"$tmp/out" 2>"$tmp/err"; [ $? -eq 1 ] || fail "a held lock must exit 1"
[[ $(tail -1 "$tmp/err") == "Error: A zinq server is still running on $dir ("* ]] || fail "lock message: $(cat "$tmp/err")"
[ "$(cat "$dir/zinq.pid")" = abc ] && [ -d "$dir/workspaces/x" ] || fail "the destroy under a held lock removed something"
kill "$holder"; wait "$holder" 2>/dev/null; holder=

# Standard input from a file, no --yes: refused without reading it.
printf 'destroy\n' >"$tmp/answer"
"$bin" destroy <"$tmp/answer" >"$tmp/out" 2>"$tmp/err"; [ $? -eq 1 ] || fail "stdin from a file must exit 1"
[ "$(tail -1 "$tmp/err")" = "Error: Refusing to destroy without confirmation. Pass --yes to skip the interactive prompt." ] \
  || fail "refusal: $(cat "$tmp/err")"
[ -d "$dir/workspaces/x" ] || fail "the refused destroy removed the directory"
grep -q "removing PID file with invalid content" "$tmp/err" || fail "no warning for the invalid PID file"
[ ! -e "$dir/zinq.pid" ] || fail "the invalid PID file stays"

# Answers on a terminal.
answer() {  # answer <text>: runs destroy on a pty, types the text; prints the output, exits with its status
  "$PY" - "$bin" "$1" <<'PY'
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "destroy"])
seen = b""
while b"to confirm: " not in seen:
    chunk = os.read(fd, 4096)
    if not chunk:
        break
    seen += chunk
os.write(fd, sys.argv[2].encode() + b"\n")
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
_, status = os.waitpid(pid, 0)
sys.stdout.write(seen.decode())
sys.exit(os.waitstatus_to_exitcode(status))
PY
}
for text in Destroy yes; do
  out=$(answer "$text"); status=$?
  [ $status -eq 1 ] || fail "answer $text: status $status"
  [[ $out == *"Error: Aborted."* ]] || fail "answer $text: $out"
  [ -d "$dir/workspaces/x" ] || fail "answer $text removed the directory"
done
out=$(answer "  destroy  "); status=$?
[ $status -eq 0 ] || fail "answer destroy: status $status: $out"
[[ $out == *"This will permanently destroy all data in:"*"  $dir"*'Type "destroy" to confirm: '* ]] || fail "prompt: $out"
[[ $out == *"Destroyed $dir."* ]] || fail "answer destroy: $out"
[ ! -e "$dir" ] || fail "the confirmed destroy left the directory"

# --yes: the directory goes, the identity's other places are named.
dir=$(make_node)
did=did:key:$(basename "$dir")
cat >"$HOME/.config/zinq/identities.toml" <<EOF
[meta]
version = 1

[[host]]
name = "calm-otter"
node_id = "$did"
quic_port = 4244
created = "2026-01-01T00:00:00Z"
EOF
printf 'ZINQ_NODE_ID=%s\nZINQ_NODE_NAME=calm-otter\n' "$did" >"$ZINQ_DATA_DIR/.env.node1"
"$bin" destroy --yes >"$tmp/out" 2>"$tmp/err" || fail "destroy --yes: $(cat "$tmp/err")"
printf '\nDestroyed %s.\n' "$dir" | cmp -s - "$tmp/out" || fail "destroy --yes output: $(cat "$tmp/out")"
[ ! -e "$dir" ] || fail "destroy --yes left the directory"
grep -qx "The identity of node $did remains:" "$tmp/err" || fail "no note of the remaining identity: $(cat "$tmp/err")"
grep -qx "  its entry in $HOME/.config/zinq/identities.toml" "$tmp/err" || fail "manifest entry not named: $(cat "$tmp/err")"
grep -qx "  its identity env file $ZINQ_DATA_DIR/.env.node1" "$tmp/err" || fail "env file not named: $(cat "$tmp/err")"
echo ok
