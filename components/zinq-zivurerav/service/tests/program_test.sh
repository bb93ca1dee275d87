#!/usr/bin/env bash
# The program zinq-zivurerav as an operator runs it, under a temporary HOME, serving on
# 127.0.0.1: version and usage statuses; `init` (JSON read by jq; the env file 0600 with its
# secret sealed so that `age -d` opens it; the same identity on a second run); `config`
# (validation refusals leave the file as it was, read back by python3 tomllib); `serve` (no
# ZINQ_NODE_SECRET in its /proc environ, "shutting down" and status 0 on SIGINT and SIGTERM).
# Usage: program_test.sh <zinq-zivurerav>
set -u
bin=$1
for tool in jq age python3 base64; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
python3 -c 'import tomllib' 2>/dev/null || { echo "skipped: python3 has no tomllib"; exit 77; }

tmp=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID ZINQ_NODE_NAME \
      ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR FLY_REGION FLY_APP_NAME FLY_ALLOC_ID \
      FLY_MACHINE_ID ZINQ_REGION
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run
export ZINQ_ZIVURERAV_DATA_DIR=$tmp/data
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp" || exit 1

# Version and usage.
[ "$("$bin" version)" = "zinq-zivurerav 0.12.3" ] || fail "version line"
[ "$("$bin" --version)" = "zinq-zivurerav 0.12.3" ] || fail "--version line"
"$bin" >/dev/null 2>&1; [ $? -eq 2 ] || fail "no arguments must exit 2"
"$bin" serve --quic-port 65536 >/dev/null 2>&1; [ $? -eq 2 ] || fail "port 65536 must exit 2"

# init, JSON: key_id is node_id without "did:key:", fields in order.
out=$("$bin" init --output json) || fail "init failed"
echo "$out" | jq -e '.key_id == (.node_id|ltrimstr("did:key:"))' >/dev/null || fail "init json: $out"
[ "$(echo "$out" | jq -r 'keys_unsorted|join(",")')" = "node_id,key_id,name" ] || fail "field order: $out"
node=$(echo "$out" | jq -r .node_id)

# The identity env file: 0600, the secret sealed to the user's age key.
envfile=$ZINQ_ZIVURERAV_DATA_DIR/.env.zivurerav
[ "$(stat -c %a "$envfile")" = 600 ] || fail "env file mode $(stat -c %a "$envfile")"
grep -q "^ZINQ_NODE_ID=$node\$" "$envfile" || fail "ZINQ_NODE_ID not in the env file"
sealed=$(sed -n 's/^ZINQ_NODE_SECRET=ENC\[AGE:b64:\(.*\)\]$/\1/p' "$envfile")
[ -n "$sealed" ] || fail "ZINQ_NODE_SECRET is not ENC[AGE:b64:...]: $(grep ZINQ_NODE_SECRET "$envfile")"
secret=$(printf %s "$sealed" | base64 -d | age -d -i "$HOME/.config/zinq/age/identity.txt") \
  || fail "age -d does not open the sealed secret"
[[ $secret =~ ^[0-9a-f]{64}$ ]] || fail "the opened secret is not 64 hex digits"

# A second init, as text, finds the same identity.
text=$("$bin" init --quic-port 4300) || fail "second init failed"
printf '%s\n' "$text" | grep -qx "  Node: $node" || fail "second init changed the node: $text"
printf '%s\n' "$text" | grep -qx "  Port: 4300" || fail "port line: $text"
[ "$(printf '%s\n' "$text" | head -1)" = "Zivurerav initialized." ] || fail "first line: $text"

# --env-file: its values win over the environment, before or after the subcommand; a missing
# file is a warning and the run goes on.
printf 'ZINQ_ZIVURERAV_DATA_DIR=%s\n' "$tmp/other" >"$tmp/extra.env"
"$bin" init --env-file "$tmp/extra.env" >/dev/null || fail "init with --env-file"
[ -f "$tmp/other/.env.zivurerav" ] || fail "--env-file did not set ZINQ_ZIVURERAV_DATA_DIR"
err=$("$bin" --env-file "$tmp/absent.env" version 2>&1 >/dev/null) || fail "a missing --env-file failed the run"
[[ $err == "[zivurerav] warning: failed to load $tmp/absent.env"* ]] || fail "missing env file warning: $err"

# config: show creates nothing; refused values leave the file as it was.
cfg=$tmp/cfg
mkdir -p "$cfg"
"$bin" config --data-dir "$cfg" show | grep -qx 'max_block_bytes = 524288' || fail "show"
[ ! -e "$cfg/custody-policy.toml" ] || fail "show created the policy file"
[ "$("$bin" config --data-dir "$cfg" set --max-block-bytes 1000)" = "Policy updated." ] || fail "set"
cp "$cfg/custody-policy.toml" "$tmp/before.toml"
err=$("$bin" config --data-dir "$cfg" set --max-cpu-percent 101 2>&1 >/dev/null)
[ $? -eq 1 ] || fail "--max-cpu-percent 101 must exit 1"
[ "$err" = "Error: invalid custody policy: max_cpu_percent must be in 1..=100" ] || fail "message: $err"
"$bin" config --data-dir "$cfg" set --allow-nodes "not-a-node" >/dev/null 2>&1
[ $? -eq 1 ] || fail "an allowed node that is no node id must exit 1"
cmp -s "$cfg/custody-policy.toml" "$tmp/before.toml" || fail "a refused set changed the file"
"$bin" config --data-dir "$cfg" set --allow-nodes " $node ," >/dev/null || fail "--allow-nodes"
python3 - "$cfg/custody-policy.toml" "$node" <<'PY' || fail "tomllib reading of the policy"
import sys, tomllib
policy = tomllib.load(open(sys.argv[1], "rb"))
assert policy["max_cpu_percent"] == 80 and policy["max_block_bytes"] == 1000, policy
assert policy["allowed_nodes"] == [sys.argv[2]], policy
assert policy["acceptance"] == "All", policy
PY
[ "$("$bin" config --data-dir "$cfg" reset)" = "Policy reset to defaults." ] || fail "reset"
"$bin" config >/dev/null 2>&1; [ $? -eq 2 ] || fail "config without arguments must exit 2"

# -C, before the subcommand or among its options; relative paths resolve after it.
mkdir -p "$tmp/c/sub" "$tmp/d/sub"
"$bin" -C "$tmp/c" config --data-dir sub reset >/dev/null || fail "-C before the subcommand"
"$bin" config --data-dir sub -C "$tmp/d" reset >/dev/null || fail "-C after the subcommand"
[ -f "$tmp/c/sub/custody-policy.toml" ] && [ -f "$tmp/d/sub/custody-policy.toml" ] || fail "-C"
err=$("$bin" -C "$tmp/absent" version 2>&1 >/dev/null)
[ $? -eq 1 ] && [[ $err == "fatal: cannot chdir to $tmp/absent: "* ]] || fail "-C to a missing directory: $err"

# serve refuses a policy file that does not validate, before touching the identity.
mkdir -p "$tmp/bad"
sed 's/^max_cpu_percent = .*/max_cpu_percent = 0/' "$tmp/before.toml" >"$tmp/bad/custody-policy.toml"
err=$("$bin" serve --data-dir "$tmp/bad" --quic-port 0 --bind-addr 127.0.0.1 2>&1 >/dev/null)
[ $? -eq 1 ] || fail "serve with an invalid policy must exit 1"
[[ $err == *"Error: failed to load custody policy: invalid custody policy: max_cpu_percent must be in 1..=100"* ]] \
  || fail "invalid policy message: $err"
[ ! -e "$tmp/bad/.env.zivurerav" ] || fail "serve made an identity despite the invalid policy"

# serve on loopback; stopped by SIGINT, then by SIGTERM.
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
for signal in INT TERM; do
  log=$tmp/serve-$signal.log
  "$bin" serve --quic-port "$port" --bind-addr 127.0.0.1 >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q "zivurerav ready" "$log" && break; sleep 0.1; done
  grep -q "zivurerav ready" "$log" || fail "serve did not get ready: $(cat "$log")"
  grep -q "$node" "$log" || fail "serve runs another identity than init made"
  sock=$XDG_RUNTIME_DIR/zinq/zinq.${node#did:key:}.zivurerav
  [ -S "$sock" ] || fail "no discovery socket $sock"
  # The node catalog serves that socket and keeps its peers in the data directory.
  [ -d "$ZINQ_ZIVURERAV_DATA_DIR/node-catalog" ] || fail "no node catalog store"
  ! tr '\0' '\n' </proc/$pid/environ | grep -q '^ZINQ_NODE_SECRET=' || fail "ZINQ_NODE_SECRET in /proc/$pid/environ"
  kill -$signal "$pid"
  wait "$pid"
  status=$?
  pid=
  [ $status -eq 0 ] || fail "SIG$signal: exit status $status: $(tail -5 "$log")"
  grep -q "shutting down" "$log" || fail "no 'shutting down' after SIG$signal"
  [ ! -e "$sock" ] || fail "the discovery socket outlived the service"
done
[ -f "$ZINQ_ZIVURERAV_DATA_DIR/custody-policy.toml" ] || fail "serve did not write the default policy"
# The JSON log file in the data directory's "logs", read by jq.
cat "$ZINQ_ZIVURERAV_DATA_DIR"/logs/node.log.* 2>/dev/null |
  jq -se --arg node "$node" 'map(select(.fields.message | startswith("zivurerav ready"))) |
        length == 2 and all(.fields.node_id == $node and .fields.bind_addrs == "127.0.0.1:'"$port"'")' \
  >/dev/null || fail "the log files do not hold the two ready events"
echo "zinq-zivurerav program: all checks passed"
