#!/usr/bin/env bash
# zinq-host as a new user runs it, under a temporary HOME, with zinq-zivurerav serving on
# 127.0.0.1: statuses and texts of the command line; `init` end to end (the JSON, the sealed
# secret opened with `age -d` and checked with python3-nacl, the host workspace's folder named
# by the UUIDv5 of the key, identities.toml read by tomllib, modes, the summary byte for byte,
# the secret in no output or log); the port check; a second node; and an init that cannot store
# its secret anywhere, which must fail before the custodian holds anything of it.
# Usage: program_test.sh <zinq-host> <zinq-zivurerav>
set -u
bin=$(realpath "$1")
zivurerav=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
for tool in jq age b3sum base64 "$PY"; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
"$PY" -c 'import nacl.signing, tomllib' 2>/dev/null || { echo "skipped: python3-nacl or tomllib missing"; exit 77; }

tmp=$(mktemp -d)
zpid=
cleanup() {
  if [ -n "$zpid" ]; then kill "$zpid" 2>/dev/null; wait "$zpid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME XDG_DATA_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID \
      ZINQ_NODE_NAME ZINQ_NODE ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR ZINQ_QUIC_PORT \
      ZINQ_ZIVURERAV_ENDPOINT ZINQ_ZIVURERAV_DATA_DIR FLY_REGION FLY_APP_NAME FLY_ALLOC_ID \
      FLY_MACHINE_ID ZINQ_REGION ZINQ_LOG
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run ZINQ_DATA_DIR=$tmp/data
mkdir -p "$HOME" "$tmp/work" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp/work" || exit 1
config=$HOME/.config/zinq
outputs=$tmp/outputs  # every stdout and stderr of zinq-host, searched for the secret at the end
mkdir -p "$outputs"
run() {  # run <name> args...: zinq-host with its stdout and stderr kept
  local name=$1
  shift
  "$bin" "$@" >"$outputs/$name.out" 2>"$outputs/$name.err"
}

# The command line.
run none; [ $? -eq 2 ] || fail "no arguments must exit 2"
grep -q "Node daemon runtime" "$outputs/none.err" || fail "no arguments must show the help"
run V -V; [ $? -eq 0 ] && [ "$(cat "$outputs/V.out")" = "zinq-host 0.12.3" ] || fail "-V"
run version version || fail "version"
printf 'zinq-host 0.12.3\n  binary version:    0.12.3\n  build number:      282\n' | cmp -s - "$outputs/version.out" \
  || fail "version text: $(cat "$outputs/version.out")"
run badout init --output JSON; [ $? -eq 2 ] || fail "--output JSON must exit 2"
grep -q text "$outputs/badout.err" && grep -q json "$outputs/badout.err" || fail "usage must name text and json: $(cat "$outputs/badout.err")"
run datadir init --data-dir x; [ $? -eq 2 ] || fail "init --data-dir must exit 2"
run chdir -C "$tmp/missing" version; [ $? -eq 1 ] || fail "-C to a missing directory must exit 1"
[[ $(cat "$outputs/chdir.err") == "fatal: cannot chdir to $tmp/missing: "* ]] || fail "chdir text: $(cat "$outputs/chdir.err")"
run badnode --node did:key:bogus compact; [ $? -eq 1 ] || fail "a bad --node must exit 1"
grep -q "^Error: " "$outputs/badnode.err" || fail "a bad --node must give an Error: line"
[ ! -e "$ZINQ_DATA_DIR" ] || fail "the command-line checks wrote data"

# The custodian, on loopback. It also serves one node it is told of (its allow-list), which
# identities.toml never lists: the node of the last init below.
third=$("$PY" -c 'import os; print(os.urandom(32).hex())')
mapfile -t third_keys < <("$PY" "$here/data/node_keys.py" "$third")
mkdir -p "$tmp/zdata" && "$zivurerav" config --data-dir "$tmp/zdata" set --allow-nodes "${third_keys[0]}" >/dev/null || fail "config set"
port=$("$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
zdata=$tmp/zdata
"$zivurerav" serve --data-dir "$zdata" --quic-port "$port" --bind-addr 127.0.0.1 >"$tmp/zivurerav.log" 2>&1 &
zpid=$!
for _ in $(seq 100); do grep -q "zivurerav ready" "$tmp/zivurerav.log" && break; sleep 0.1; done
grep -q "zivurerav ready" "$tmp/zivurerav.log" || fail "zinq-zivurerav did not get ready: $(cat "$tmp/zivurerav.log")"

# init, JSON. ZINQ_QUIC_PORT written only into .env fills no port.
printf 'ZINQ_QUIC_PORT=4300\n' >.env
run init1 init --output json || fail "init: $(cat "$outputs/init1.err")"
[ "$(wc -l <"$outputs/init1.out")" = 1 ] || fail "init --output json prints one line"
[ ! -s "$outputs/init1.err" ] || fail "init logged below warn on the console: $(cat "$outputs/init1.err")"
json=$(cat "$outputs/init1.out")
[ "$(jq -c keys_unsorted <<<"$json")" = '["node_id","key_id","name"]' ] || fail "keys: $json"
jq -e '.key_id == (.node_id|ltrimstr("did:key:")) and (.node_id|startswith("did:key:z"))' <<<"$json" >/dev/null || fail "key_id: $json"
node=$(jq -r .node_id <<<"$json")
key=$(jq -r .key_id <<<"$json")
name=$(jq -r .name <<<"$json")

# The secret, sealed in .env.node1, opened by age; its did:key and host workspace computed apart.
envfile=$ZINQ_DATA_DIR/.env.node1
grep -qx "ZINQ_NODE_ID=$node" "$envfile" || fail "ZINQ_NODE_ID in $envfile"
grep -qx "ZINQ_NODE_NAME=$name" "$envfile" || fail "ZINQ_NODE_NAME in $envfile"
[ "$(grep -o '^ZINQ_[A-Z_]*' "$envfile" | tr '\n' ' ')" = "ZINQ_NODE_ID ZINQ_NODE_NAME ZINQ_NODE_SECRET " ] \
  || fail "env file order: $(cat "$envfile")"
sealed=$(sed -n 's/^ZINQ_NODE_SECRET=ENC\[AGE:b64:\(.*\)\]$/\1/p' "$envfile")
[ -n "$sealed" ] || fail "ZINQ_NODE_SECRET is not sealed"
secret=$(printf %s "$sealed" | base64 -d | age -d -i "$config/age/identity.txt") || fail "age -d"
[[ $secret =~ ^[0-9a-f]{64}$ ]] || fail "the opened secret is not 64 hex digits"
mapfile -t keys < <("$PY" "$here/data/node_keys.py" "$secret")
[ "${keys[0]}" = "$node" ] || fail "the secret derives ${keys[0]}, init printed $node"
nodedir=$ZINQ_DATA_DIR/host/$key
hostws=$nodedir/workspaces/${keys[1]}
[ -d "$hostws" ] && [ -s "$hostws/head" ] || fail "no host workspace at $hostws: $(ls -R "$nodedir")"
[ "$(cat "$nodedir/identity.dat")" = "$key" ] || fail "identity.dat"
hash=$(printf %s "urn:zinq:host:${keys[1]}" | b3sum --no-names)
[ -d "$zdata/workspace/${hash:0:2}/${hash:2:2}/$hash" ] || fail "the custodian holds no blocks of the host workspace"

# identities.toml as tomllib reads it: this entry on 4244, the default host.
"$PY" - "$config/identities.toml" "$node" "$name" <<'PY' || fail "identities.toml"
import sys, tomllib
m = tomllib.load(open(sys.argv[1], "rb"))
hosts = m["host"]
assert [(h["node_id"], h["name"], h["quic_port"]) for h in hosts] == [(sys.argv[2], sys.argv[3], 4244)], hosts
assert m["meta"]["default_host"] == sys.argv[2], m["meta"]
assert "zivurerav" in m, m
PY

# Modes: secret-holding files 0600, private folders 0700.
credential=$(find "$config/credentials" -type f | head -1)
[ -n "$credential" ] || fail "no credential entry"
for f in "$envfile" "$nodedir/identity.dat" "$credential" "$config/age/identity.txt"; do
  [ "$(stat -c %a "$f")" = 600 ] || fail "$f has mode $(stat -c %a "$f")"
done
for d in "$nodedir" "$nodedir/logs" "$nodedir/workspaces" "$config/credentials" "$config/age"; do
  [ "$(stat -c %a "$d")" = 700 ] || fail "$d has mode $(stat -c %a "$d")"
done

# init again with the same env file: the same node, the summary byte for byte.
run init2 init --env-file-name .env.node1 || fail "second init: $(cat "$outputs/init2.err")"
printf 'Node initialized.\n  Name:      %s\n  Node:      %s\n  Data:      %s\n  Port:      4244\n  (endpoint identity recovered from the environment)\n  Workspace: (none — create one with `zinq workspace create`)\n  (default)\n' \
  "$name" "$node" "$nodedir" | cmp -s - "$outputs/init2.out" || fail "summary: $(cat "$outputs/init2.out")"
[ "$(ls "$ZINQ_DATA_DIR/host" | wc -l)" = 1 ] || fail "the second init made another node"

# Same port, new identity: refused, nothing written.
cp "$config/identities.toml" "$tmp/manifest.before"
other=$("$PY" -c 'import os; print(os.urandom(32).hex())')
ZINQ_NODE_SECRET=$other run clash init --env-file-name .env.clash
[ $? -eq 1 ] || fail "a second identity on port 4244 must fail"
[ "$(tail -1 "$outputs/clash.err")" = "Error: port 4244 is already assigned to node $node" ] || fail "clash: $(cat "$outputs/clash.err")"
cmp -s "$config/identities.toml" "$tmp/manifest.before" || fail "the refused init changed identities.toml"
[ ! -e "$ZINQ_DATA_DIR/.env.clash" ] && [ "$(ls "$ZINQ_DATA_DIR/host" | wc -l)" = 1 ] || fail "the refused init wrote files"

# A second node on its own port: .env.node2, the default host unchanged.
run node2 init --port 4245 --output json || fail "second node: $(cat "$outputs/node2.err")"
node2=$(jq -r .node_id "$outputs/node2.out")
[ "$node2" != "$node" ] || fail "the second node has the first one's id"
grep -qx "ZINQ_NODE_ID=$node2" "$ZINQ_DATA_DIR/.env.node2" || fail "no .env.node2 for the second node"
"$PY" - "$config/identities.toml" "$node" "$node2" <<'PY' || fail "identities.toml after the second node"
import sys, tomllib
m = tomllib.load(open(sys.argv[1], "rb"))
assert [(h["node_id"], h["quic_port"]) for h in m["host"]] == [(sys.argv[2], 4244), (sys.argv[3], 4245)], m
assert m["meta"]["default_host"] == sys.argv[2], m["meta"]
PY

# No age key and a plain file where the credential folder belongs: no copy of the secret can be
# written, so init fails before the custodian (which would serve this node) holds anything.
mkdir -p "$tmp/cfg3" && touch "$tmp/cfg3/credentials"
ZINQ_NODE_SECRET=$third ZINQ_CONFIG_DIR=$tmp/cfg3 ZINQ_AGE_IDENTITY_FILE=$tmp/no-such-age-key \
  run nocopy init --port 4246 --config-dir "$config"
[ $? -eq 1 ] || fail "init with no place for the secret must fail"
grep -q "^Error: no copy of the node secret could be stored" "$outputs/nocopy.err" || fail "nocopy: $(cat "$outputs/nocopy.err")"
! grep -q "${third_keys[0]}" "$config/identities.toml" || fail "the node without a stored secret is in identities.toml"
hash3=$(printf %s "urn:zinq:host:${third_keys[1]}" | b3sum --no-names)
[ ! -e "$zdata/workspace/${hash3:0:2}/${hash3:2:2}/$hash3" ] || fail "the custodian holds the host workspace of a node whose secret is nowhere"

# The env files: a missing --env-file is one warning and the run goes on; its values replace
# inherited ones; -C loads the .env chain of the directory it names; serve --data-dir wins.
run absent --env-file "$tmp/absent.env" version || fail "a missing --env-file failed the run"
[ "$(grep -c '^\[node\] warning: failed to load' "$outputs/absent.err")" = 1 ] || fail "absent env file: $(cat "$outputs/absent.err")"
run compact compact || fail "compact: $(cat "$outputs/compact.err")"
[ "$(cat "$outputs/compact.out")" = "Block compaction is handled automatically by the Zivurerav — no action needed." ] || fail "compact text"
mkdir -p "$tmp/empty" "$tmp/cdir"
printf 'ZINQ_DATA_DIR=%s\n' "$tmp/empty" >"$tmp/other.env"
run other --env-file "$tmp/other.env" destroy --yes; [ $? -eq 1 ] || fail "destroy under another data directory"
[ "$(tail -1 "$outputs/other.err")" = "Error: Data directory does not exist: $tmp/empty/host/$key" ] \
  || fail "--env-file did not replace ZINQ_DATA_DIR: $(cat "$outputs/other.err")"
printf 'ZINQ_NODE=no-such-node\n' >"$tmp/cdir/.env"
run cdir -C "$tmp/cdir" compact; [ $? -eq 1 ] && grep -q "no-such-node" "$outputs/cdir.err" || fail "-C did not load its .env: $(cat "$outputs/cdir.err")"
run servedir serve --data-dir "$tmp/empty"; [ $? -eq 1 ] || fail "serve --data-dir must fail here"
ls "$tmp/empty/host/$key/logs/" | grep -q '^node\.log' || fail "serve --data-dir did not win: $(cat "$outputs/servedir.err")"
# (serve itself, on its node, is the test host.serve.)

# serve without any source of the node's secret fails; it never becomes a new node.
mkdir -p "$tmp/cfg-empty" && cp "$config/identities.toml" "$tmp/cfg-empty/"  # no credentials
before=$(ls "$ZINQ_DATA_DIR/host" | sort)
ZINQ_CONFIG_DIR=$tmp/cfg-empty run nosecret serve --node "$node"; [ $? -eq 1 ] || fail "serve without a secret must fail"
grep -q "^Error: .*ZINQ_NODE_SECRET" "$outputs/nosecret.err" || fail "serve without a secret: $(cat "$outputs/nosecret.err")"
[ "$(ls "$ZINQ_DATA_DIR/host" | sort)" = "$before" ] || fail "serve without a secret made a node"

# The secret in no output and no log line.
! grep -rq "$secret" "$outputs" "$ZINQ_DATA_DIR/host" "$tmp/zivurerav.log" || fail "the secret appears in an output or a log"
! grep -rqi "$other\|$third" "$outputs" || fail "a given secret appears in an output"
echo ok
