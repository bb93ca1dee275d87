#!/usr/bin/env bash
# zinq custody status|offer|gc against the real zinq-zivurerav on 127.0.0.1 under a temporary
# HOME whose identities.toml and credential store hold a test node: the node's blocks are put
# through its custody client (the custodian's test tool), then zinq finds the custodian through
# its discovery socket and dials it with that node's key. A custodian that does not know the node
# refuses it with its own text; a machine without a node of its own is told so.
# Then a scripted custodian (zinq-stub-node on a custodian's discovery socket, announcing
# 0.0.0.0) gives the answers a real one does not: figures, a wrong variant, an Error.
# Usage: custody_program_test.sh <zinq> <zinq-zivurerav> <custody-load> <node_keys.py> <stub-node>
set -u
zinq=$(realpath "$1")
zivurerav=$(realpath "$2")
load=$(realpath "$3")
node_keys=$(realpath "$4")
stub=$(realpath "$5")
PY=/usr/bin/python3
for tool in "$zivurerav" "$load"; do
  [[ -x $tool ]] || { echo "skipped: $tool is not built"; exit 77; }
done
"$PY" -c 'import nacl.signing, cbor2' 2>/dev/null \
  || { echo "skipped: python3-nacl or python3-cbor2 missing"; exit 77; }

tmp=$(mktemp -d)
zpid=
stop_custodian() {
  [[ -n $zpid ]] || return 0
  kill -INT "$zpid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$zpid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$zpid" 2>/dev/null
  wait "$zpid" 2>/dev/null
  zpid=
}
spid=
stop_stub() {
  [[ -n $spid ]] || return 0
  kill -TERM "$spid" 2>/dev/null
  wait "$spid" 2>/dev/null
  spid=
}
cleanup() {
  stop_stub
  stop_custodian
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID ZINQ_NODE_NAME \
      ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR FLY_REGION FLY_ALLOC_ID FLY_MACHINE_ID \
      ZINQ_TICKET ZINQ_LOG ZINQ_ZIVURERAV_ENDPOINT
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run ZINQ_ZIVURERAV_DATA_DIR=$tmp/zdata
conf=$HOME/.config/zinq
mkdir -p "$conf" "$ZINQ_ZIVURERAV_DATA_DIR" "$tmp/zconf" "$tmp/work"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cd "$tmp/work" || exit 1

secret=3c5e7f9b1d3f5a7c9e7f3a9c1e5b2d4f608a1c3e5f7092b4d6e8f0a2c4e6081a
mapfile -t keys < <("$PY" "$node_keys" "$secret")
did=${keys[0]}
[[ $("$load" "$secret" whoami) == "$did" ]] \
  || fail "the test tool and python3-nacl disagree on $did"
workspace=urn:zinq:workspace:5e1f0c2a-8d3b-4c7e-9f60-1a2b3c4d5e6f  # the test tool's workspace

# write_manifest DIR [node-did]: identities.toml as init writes it, atomically.
write_manifest() {
  {
    printf '[meta]\nversion = 1\n'
    if [[ -n ${2:-} ]]; then
      printf '\n[[host]]\nname = "calm-otter"\nnode_id = "%s"\nquic_port = 4244\n' "$2"
      printf 'created = "2026-01-01T00:00:00Z"\n'
    fi
  } >"$1/identities.toml.tmp" && mv "$1/identities.toml.tmp" "$1/identities.toml"
}
# The node's secret in the credential store: <config>/credentials/<hex of "did.zinq">, 0600.
store_secret() {
  mkdir -p -m 700 "$conf/credentials"
  local file
  file=$conf/credentials/$(printf '%s.zinq' "$did" | od -An -tx1 | tr -d ' \n')
  printf '%s' "$secret" >"$file" && chmod 600 "$file"
}

# start_custodian CONFIG-DIR: the custodian reads the nodes it serves from that directory.
start_custodian() {
  local port
  port=$("$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  ZINQ_CONFIG_DIR=$1 "$zivurerav" serve --quic-port "$port" --bind-addr 127.0.0.1 \
    >"$tmp/serve.log" 2>&1 &
  zpid=$!
  for _ in $(seq 100); do grep -q "zivurerav ready" "$tmp/serve.log" && break; sleep 0.1; done
  grep -q "zivurerav ready" "$tmp/serve.log" || { fail "the custodian did not get ready"; exit 1; }
}

# expect STATUS STDOUT-PATTERN STDERR-PATTERN ARGS...
expect() {
  local want=$1 out_pattern=$2 err_pattern=$3
  shift 3
  local out err status
  out=$("$zinq" "$@" 2>"$tmp/err"); status=$?
  err=$(cat "$tmp/err")
  [[ $status == "$want" ]] || fail "zinq $*: status $status, expected $want ($err)"
  # shellcheck disable=SC2053
  [[ $out == $out_pattern ]] || fail "zinq $*: stdout '$out' does not match '$out_pattern'"
  # shellcheck disable=SC2053
  [[ $err == $err_pattern ]] || fail "zinq $*: stderr '$err' does not match '$err_pattern'"
}

# --- A machine without a node of its own ---------------------------------------------------
write_manifest "$conf"
write_manifest "$tmp/zconf"
start_custodian "$tmp/zconf"
need="Error: custody commands need the identity of a node of this machine"
expect 1 "" "$need: no host is listed in $conf/identities.toml" \
  custody status
# Listed, but no secret anywhere: the node program's own words.
write_manifest "$conf" "$did"
expect 1 "" "$need: *ZINQ_NODE_SECRET*" \
  custody offer

# --- A node this custodian does not serve ----------------------------------------------------
store_secret
expect 1 "" "Error: custody status failed: server error (NODE_NOT_ALLOWED): *" custody status
grep -q "$secret" "$tmp/err" && fail "the secret was shown"
stop_custodian

# --- The custodian of this machine serves its node --------------------------------------------
start_custodian "$conf"
"$load" "$secret" put 3 "$tmp/put.ack" >"$tmp/load.out" 2>&1 || fail "put: $(cat "$tmp/load.out")"
[[ $(wc -l <"$tmp/put.ack") == 3 ]] || fail "the node stored $(wc -l <"$tmp/put.ack") blocks"
# This custodian's usage and offer figures are all zero (it keeps no totals yet): the tables
# are checked whole.
expect 0 "Zivurerav storage usage
┌───────────────────────┬─────┐
│ Blocks                ┆ 0   │
│ Total size            ┆ 0 B │
│ Self-custody blocks   ┆ 0   │
│ Remote-custody blocks ┆ 0   │
└───────────────────────┴─────┘" "" custody status
# The node's own did:key names the same totals; another DID is the custodian's to refuse.
expect 0 "Zivurerav storage usage*Blocks                ┆ 0 *" "" custody status --wallet "$did"
mapfile -t others < <("$PY" "$node_keys" "$(printf '01%.0s' $(seq 32))")
other=${others[0]}
refused="wallet $other is not the calling node's identity $did"
expect 1 "" "Error: custody status failed: server error (*): $refused" \
  custody status --wallet "$other"
expect 1 "" "Error: invalid wallet DID: *" custody status --wallet not-a-did
expect 1 "" "Error: invalid wallet DID: *" custody status --wallet "did:key:z6Mk"
expect 0 "Zivurerav offer
┌─────────────────────┬──────────┐
│ Available capacity  ┆ 0 B      │
│ Price per GiB/month ┆ 0 tokens │
│ Max pin duration    ┆ 0 days   │
└─────────────────────┴──────────┘" "" custody offer
expect 0 "Deleted 3 block(s) for $workspace" "" custody gc --workspace "$workspace"
expect 0 "Deleted 0 block(s) for $workspace" "" custody gc --workspace "$workspace"
# The connection is logged with the custodian's key id at info level.
expect 0 "Deleted 0 block(s) for $workspace" \
  "*connected to local custodian via discovery socket*key_id=*" \
  -v custody gc --workspace "$workspace"
stop_custodian

# --- A scripted custodian --------------------------------------------------------------------
# answer_with PYTHON-VALUE: a custodian whose every custody stream gets that CustodyResponse.
answer_with() {
  stop_stub
  rm -rf "$tmp/rec" && mkdir -p "$tmp/rec"
  local hex
  hex=$("$PY" -c 'import cbor2, sys; print(cbor2.dumps(eval(sys.argv[1])).hex())' "$1")
  jq -n --arg dir "$XDG_RUNTIME_DIR/zinq" --arg rec "$tmp/rec" --arg hex "$hex" \
    '{discovery_dir: $dir, socket_kind: "zivurerav", profile_ip: "0.0.0.0", record_dir: $rec,
      alpns: {"zinq/custody/1": [{frame: {kind: 211, cbor_hex: $hex}}]}}' >"$tmp/stub.json"
  : >"$tmp/stub.ready"
  "$stub" "$tmp/stub.json" >"$tmp/stub.ready" 2>"$tmp/stub.err" &
  spid=$!
  for _ in $(seq 200); do [[ -s $tmp/stub.ready ]] && break; sleep 0.1; done
  [[ -s $tmp/stub.ready ]] || { fail "the scripted custodian did not get ready"; exit 1; }
}
# The last CustodyRequest the scripted custodian got, as JSON.
sent() {
  "$PY" -c 'import cbor2, json, sys; print(json.dumps(cbor2.load(open(sys.argv[1], "rb"))))' \
    "$(ls "$tmp/rec"/*.cbor | sort -V | tail -1)"
}
offer="{'OfferResponse': {'available_bytes': 1073741824, 'price_per_gib_month': 12,
        'max_pin_duration_secs': %d}}"
# shellcheck disable=SC2059
answer_with "$(printf "$offer" 172800)"
expect 0 "Zivurerav offer
┌─────────────────────┬───────────┐
│ Available capacity  ┆ 1.0 GiB   │
│ Price per GiB/month ┆ 12 tokens │
│ Max pin duration    ┆ 2 days    │
└─────────────────────┴───────────┘" "" custody offer
[[ $(sent) == '{"operation": "Offer"}' ]] || fail "offer request: $(sent)"
# shellcheck disable=SC2059
answer_with "$(printf "$offer" 86399)"
expect 0 "*Max pin duration    ┆ 0 days  *" "" custody offer
fields="available_bytes: 1073741824, price_per_gib_month: 12, max_pin_duration_secs: 86399"
expect 1 "" "Error: unexpected response: OfferResponse { $fields }" custody status
[[ $(sent) == '{"operation": {"Usage": {"wallet_did": ""}}}' ]] || fail "status request: $(sent)"
answer_with "{'UsageReport': {'block_count': 1023, 'total_bytes': 1024, 'self_custody_blocks': 7,
              'remote_custody_blocks': 0}}"
expect 0 "Zivurerav storage usage
┌───────────────────────┬─────────┐
│ Blocks                ┆ 1023    │
│ Total size            ┆ 1.0 KiB │
│ Self-custody blocks   ┆ 7       │
│ Remote-custody blocks ┆ 0       │
└───────────────────────┴─────────┘" "" custody status --wallet "$did"
[[ $(sent) == "{\"operation\": {\"Usage\": {\"wallet_did\": \"$did\"}}}" ]] \
  || fail "status --wallet request: $(sent)"
answer_with "{'DropWorkspaceOk': {'deleted_count': 0}}"
expect 0 "Deleted 0 block(s) for $workspace" "" custody gc --workspace "$workspace"
sent | jq -e --arg ws "$workspace" '.operation.DropWorkspace.workspace_id == $ws' >/dev/null \
  || fail "gc request: $(sent)"
expect 1 "" "Error: unexpected response: DropWorkspaceOk { deleted_count: 0 }" custody offer
answer_with "'UnpinOk'"
expect 1 "" "Error: unexpected response: UnpinOk" custody offer
answer_with "{'Error': {'code': 'STORE_FAILED', 'message': 'disk full'}}"
expect 1 "" "Error: custody gc failed: server error (STORE_FAILED): disk full" \
  custody gc --workspace "$workspace"
stop_stub

[[ $failures == 0 ]] || { echo "$failures failure(s)"; exit 1; }
echo "all custody program checks passed"
