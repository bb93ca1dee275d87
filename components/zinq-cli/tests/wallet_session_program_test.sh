#!/usr/bin/env bash
# zinq wallet and zinq session as a user types them, against a real zinq-host serve and its
# custodian on 127.0.0.1 under a temporary HOME and runtime directory: wallet create prints the
# seed phrase once and leaves a live session; session create/show/destroy; wallet show, list
# and use (by slug in another letter case); the wallet store as python3's tomllib reads it,
# 0600 in a 0700 directory, its phrase opened by `age -d`; .env.local holds the phrase only
# encrypted. Every process started here is stopped by its pid.
# Usage: wallet_session_program_test.sh <zinq> <zinq-host> <zinq-zivurerav>
set -u
zinq=$(realpath "$1")
host=$(realpath "$2")
zivurerav=$(realpath "$3")
PY=/usr/bin/python3
for tool in jq age "$PY"; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

tmp=$(mktemp -d)
zpid= hpid=
cleanup() {
  for p in $hpid $zpid; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$tmp/serve.err" ] && { echo "--- node" >&2; tail -20 "$tmp/serve.err" | sed 's/\x1b\[[0-9;]*m//g' >&2; }
  exit 1
}

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME XDG_DATA_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID \
      ZINQ_NODE_NAME ZINQ_NODE ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR ZINQ_QUIC_PORT \
      ZINQ_ZIVURERAV_ENDPOINT ZINQ_ZIVURERAV_DATA_DIR ZINQ_WALLET ZINQ_SEED_PHRASE ZINQ_TICKET ZINQ_LOG
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run ZINQ_DATA_DIR=$tmp/data ZINQ_ZIVURERAV_DATA_DIR=$tmp/zdata
mkdir -p "$HOME" "$tmp/work/sub" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp/work" || exit 1
free_port() { "$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

zport=$(free_port)
"$zivurerav" init --quic-port "$zport" --output json >"$tmp/zinit.out" 2>"$tmp/zinit.err" || fail "zinq-zivurerav init: $(cat "$tmp/zinit.err")"
"$zivurerav" serve --quic-port "$zport" --bind-addr 127.0.0.1 >"$tmp/zivurerav.log" 2>&1 &
zpid=$!
for _ in $(seq 100); do grep -q "zivurerav ready" "$tmp/zivurerav.log" && break; sleep 0.1; done
grep -q "zivurerav ready" "$tmp/zivurerav.log" || fail "zinq-zivurerav did not get ready"

hport=$(free_port)
"$host" init --output json --port "$hport" >"$tmp/init.out" 2>"$tmp/init.err" || fail "init: $(cat "$tmp/init.err")"
"$host" serve --host 127.0.0.1 >"$tmp/serve.out" 2>"$tmp/serve.err" &
hpid=$!
for _ in $(seq 600); do
  grep -q "QUIC protocol handlers registered" "$tmp/serve.err" && break
  kill -0 "$hpid" 2>/dev/null || fail "serve ended"
  sleep 0.1
done
grep -q "QUIC protocol handlers registered" "$tmp/serve.err" || fail "serve did not register its handlers"

# wallet create: the phrase once, the store, .env.local, a live session.
"$zinq" wallet create --name demo-wallet >"$tmp/create.out" 2>"$tmp/create.err" || fail "wallet create: $(cat "$tmp/create.err")"
grep -q "^Wallet created\.$" "$tmp/create.out" || fail "create output: $(cat "$tmp/create.out")"
grep -q "^Name:      demo-wallet$" "$tmp/create.out" || fail "create name: $(cat "$tmp/create.out")"
phrase=$(sed -n '/^=== SEED PHRASE ===$/{n;n;p}' "$tmp/create.out")
[ "$(wc -w <<<"$phrase")" -eq 12 ] || fail "no 12-word phrase in: $(cat "$tmp/create.out")"
[ "$(grep -c -F "$phrase" "$tmp/create.out")" -eq 1 ] || fail "the phrase is printed more than once"
! grep -q -F "$phrase" "$tmp/create.err" || fail "the phrase reached standard error"
! grep -q -F "$phrase" "$tmp/serve.err" "$tmp/serve.out" || fail "the phrase reached the node's log"
grep -q "^Session established\.$" "$tmp/create.out" || fail "no session after create: $(cat "$tmp/create.out")"
wallet=$(sed -n 's/^Wallet ID: //p' "$tmp/create.out")
[[ $wallet == urn:zinq:wallet:* ]] || fail "wallet id: $wallet"

store=$HOME/.local/state/zinq/wallets.toml
[ "$(stat -c %a "$store")" = 600 ] || fail "wallets.toml mode $(stat -c %a "$store")"
[ "$(stat -c %a "$(dirname "$store")")" = 700 ] || fail "store directory mode"
! grep -q -F "$phrase" "$store" || fail "the phrase is in wallets.toml in clear"
"$PY" - "$store" "$wallet" <<'PYEOF' || fail "tomllib on wallets.toml"
import sys, tomllib
d = tomllib.load(open(sys.argv[1], "rb"))
assert d["version"] == 1, d
[w] = d["wallets"]
assert list(w) == ["urn", "slug", "did", "seed_phrase"], w
assert w["urn"] == sys.argv[2] and w["slug"] == "demo-wallet", w
assert w["seed_phrase"].startswith("ENC[AGE:b64:") and w["seed_phrase"].endswith("]")
open(sys.argv[1] + ".age", "wb").write(__import__("base64").b64decode(w["seed_phrase"][12:-1]))
PYEOF
[ "$(age -d -i "$HOME/.config/zinq/age/identity.txt" "$store.age")" = "$phrase" ] || fail "age -d of the stored phrase"
rm -f "$store.age"
! grep -q -F "$phrase" .env.local || fail "the phrase is in .env.local in clear"
grep -q "^ZINQ_WALLET=$wallet$" .env.local || fail ".env.local: $(cat .env.local)"
grep -q '^ZINQ_SEED_PHRASE=.*ENC\[AGE:b64:' .env.local || fail "no encrypted phrase in .env.local"

# sessions: show from a sub-directory, destroy, create again.
(cd sub && "$zinq" session show) >"$tmp/show.out" 2>&1 || fail "session show: $(cat "$tmp/show.out")"
grep -q "^Active session\.$" "$tmp/show.out" || fail "session show: $(cat "$tmp/show.out")"
"$zinq" session destroy >"$tmp/destroy.out" 2>&1 || fail "session destroy"
grep -q "^Session token removed: " "$tmp/destroy.out" || fail "destroy: $(cat "$tmp/destroy.out")"
"$zinq" wallet show >"$tmp/noshow.out" 2>&1 && fail "wallet show without a session succeeded"
grep -q "no active session — run \`zinq session create\` first" "$tmp/noshow.out" || fail "wallet show: $(cat "$tmp/noshow.out")"
"$zinq" session create >"$tmp/session.out" 2>"$tmp/session.err" || fail "session create: $(cat "$tmp/session.err")"
grep -q "^Scope:      $tmp/work (and subdirectories)$" "$tmp/session.out" || fail "session create: $(cat "$tmp/session.out")"
[ "$(stat -c %a .zinq/session/tok-*)" = 600 ] || fail "token file mode"
[ "$(cat .zinq/.gitignore)" = "session/" ] || fail ".gitignore"

# wallet show, list, use.
"$zinq" wallet show >"$tmp/wshow.out" 2>"$tmp/wshow.err" || fail "wallet show: $(cat "$tmp/wshow.err")"
grep -q "^Wallet ID:  $wallet$" "$tmp/wshow.out" || fail "wallet show: $(cat "$tmp/wshow.out")"
"$zinq" wallet list >"$tmp/list.out" 2>"$tmp/list.err" || fail "wallet list: $(cat "$tmp/list.err")"
[ "$(cat "$tmp/list.out")" = "$wallet  demo-wallet" ] || fail "wallet list: $(cat "$tmp/list.out")"
"$zinq" --json wallet list >"$tmp/list.json" 2>"$tmp/list.err" || fail "wallet list --json: $(cat "$tmp/list.err")"
[ "$(jq -r '.workspace_id + " " + .name' "$tmp/list.json")" = "$wallet demo-wallet" ] || fail "list --json: $(cat "$tmp/list.json")"
# The workspace row: its keys in their order, and `jq -c .` gives it back unchanged.
[ "$(jq -r '.kind' "$tmp/list.json")" = wallet ] || fail "list --json kind: $(cat "$tmp/list.json")"
[ "$(jq -c . "$tmp/list.json")" = "$(cat "$tmp/list.json")" ] || fail "list --json not compact: $(cat "$tmp/list.json")"
[ "$(jq -r 'keys_unsorted | .[0:4] | join(",")' "$tmp/list.json")" = workspace_id,name,kind,visibility ] ||
  fail "list --json keys: $(cat "$tmp/list.json")"
"$zinq" wallet use DEMO-Wallet >"$tmp/use.out" 2>"$tmp/use.err" || fail "wallet use: $(cat "$tmp/use.err")"
grep -q "^Wallet:       demo-wallet ($wallet)$" "$tmp/use.out" || fail "wallet use: $(cat "$tmp/use.out")"
"$zinq" wallet use nobody >"$tmp/use2.out" 2>&1 && fail "wallet use of an unknown slug succeeded"
grep -q "wallet not found in local store and invalid URN: " "$tmp/use2.out" || fail "use unknown: $(cat "$tmp/use2.out")"

# Stop both by their pids. The node's own stop is host.serve's subject, not this test's: one
# that has not ended 30 s after SIGTERM is killed.
stop() {
  kill "$1" 2>/dev/null
  for _ in $(seq 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$1" 2>/dev/null && { echo "note: pid $1 still running 30 s after SIGTERM; killed" >&2; kill -9 "$1"; }
  wait "$1" 2>/dev/null
}
stop "$hpid"; hpid=
stop "$zpid"; zpid=
echo "ok: wallet create, session create/show/destroy, wallet show/list/use against zinq-host serve"
