#!/usr/bin/env bash
# zinq node status|version|list|rename|logs as a user runs them, against zinq-stub-node scripts on
# 127.0.0.1 reached by --ticket: the answers python3-cbor2 wrote, the requests the stub recorded
# read back with python3-cbor2, the list's JSON lines through jq, its table under script(1).
# Usage: node_program_test.sh <zinq> <zinq-stub-node> <node_frames.py>
set -u
zinq=$(realpath "$1")
stub=$(realpath "$2")
frames=$(realpath "$3")
PY=/usr/bin/python3
"$PY" -c 'import cbor2' 2>/dev/null || { echo "skipped: python3-cbor2 missing"; exit 77; }
command -v jq >/dev/null || { echo "skipped: jq missing"; exit 77; }

tmp=$(mktemp -d)
spid=
stop_stub() {
  [[ -n $spid ]] || return 0
  kill -TERM "$spid" 2>/dev/null
  wait "$spid" 2>/dev/null
  spid=
}
cleanup() {
  stop_stub
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME ZINQ_NODE_SECRET ZINQ_TICKET ZINQ_WORKSPACE ZINQ_LOG NO_COLOR
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" "$tmp/work" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp/work" || exit 1

# start_stub SCRIPT-JSON: runs a stub with that script (record_dir added) and sets $ticket.
start_stub() {
  stop_stub
  rm -rf "$tmp/rec" && mkdir -p "$tmp/rec"
  jq --arg rec "$tmp/rec" '. + {record_dir: $rec}' <<<"$1" >"$tmp/script.json"
  : >"$tmp/ready"
  "$stub" "$tmp/script.json" >"$tmp/ready" 2>"$tmp/stub.err" &
  spid=$!
  for _ in $(seq 200); do [[ -s $tmp/ready ]] && break; sleep 0.1; done
  [[ -s $tmp/ready ]] || { fail "the stub did not get ready: $(cat "$tmp/stub.err")"; return 1; }
  ticket=$(jq -r .ticket "$tmp/ready")
}
frame() { jq -n --argjson k "$1" --arg h "$2" '{frame: {kind: $k, cbor_hex: $h}}'; }
# steps FRAME...: the JSON array of those steps.
steps() { jq -s . <<<"$*"; }
# The request the stub recorded for an ALPN's stream, decoded.
request() { "$PY" "$frames" show "$(ls "$tmp/rec"/*."$1".*.cbor | head -1)"; }

# --- node status and version from the node's own profile -----------------------------------
mapfile -t items < <("$PY" "$frames" profiles 2)
one=$(steps "$(frame 173 "${items[0]}")" "$(frame 174 "$("$PY" "$frames" profiles 1 | tail -1)")")
start_stub "$(jq -n --argjson s "$one" '{alpns: {"zinq/node-query/1": $s}}')" || exit 1
out=$("$zinq" --ticket "$ticket" node status 2>"$tmp/err"); status=$?
[[ $status == 0 ]] || fail "node status: status $status: $(cat "$tmp/err")"
[[ $out == "Node status:"* ]] || fail "node status: $out"
did0=$("$PY" "$frames" did 0)
for row in "Node Name ┆ node-0" "Node ID   ┆ ${did0:12:8}…" "Role      ┆ Host" \
           "Version   ┆ 0.12.3.7" "Daemon    ┆ unknown" "Protocols ┆ SPARQL"; do
  [[ $out == *"$row"* ]] || fail "node status lacks '$row': $out"
done
[[ $out =~ Uptime\ +┆\ [0-9]+d\ [0-9]+h\ [0-9]+m ]] || fail "node status uptime: $out"
req=$(request zinq_node_query_1)
got=$(jq -c '[.ttl, .max_results, has("criteria"), (.request_id | length)]' <<<"$req")
[[ $got == '[0,1,false,32]' ]] \
  || fail "status request: $req"
out=$("$zinq" --ticket "$ticket" --long node version 2>&1)
expected=$'  Version:   0.12.3.7\n  NodeId:    '$did0
[[ $out == "$expected" ]] || fail "node version --long: '$out'"

# A node whose answer ends before any profile.
empty=$(steps "$(frame 174 "$("$PY" "$frames" profiles 0)")")
start_stub "$(jq -n --argjson s "$empty" '{alpns: {"zinq/node-query/1": $s}}')" || exit 1
out=$("$zinq" --ticket "$ticket" node version 2>&1); status=$?
want="Error: failed to query node status: zinq/node-query/1: node returned no profile"
[[ $status == 1 && $out == "$want" ]] \
  || fail "node version without a profile: $status '$out'"
# Table mode on a terminal: nothing found.
out=$(script -qec "$zinq --ticket '$ticket' node list" /dev/null </dev/null | tr -d '\r')
[[ $out == *"No nodes discovered on the network."* ]] || fail "empty list on a terminal: '$out'"

# --- node list -------------------------------------------------------------------------------
two=$(steps "$(frame 173 "${items[0]}")" "$(frame 173 "${items[1]}")" "$(frame 174 "${items[2]}")")
start_stub "$(jq -n --argjson s "$two" '{alpns: {"zinq/node-query/1": $s}}')" || exit 1
out=$("$zinq" --ticket "$ticket" node list --json --kind host 2>"$tmp/err" |
  jq -c '[.name, .kind, .source // "local", .role_state.kind]')
[[ $out == $'["node-0","host","local","host"]\n["node-1","zivurerav","local","zivurerav"]' ]] \
  || fail "node list --json | jq: '$out' $(cat "$tmp/err")"
[[ ! -s $tmp/err ]] || fail "node list --json wrote to stderr: $(cat "$tmp/err")"
req=$(request zinq_node_query_1)
[[ $(jq -c '[.ttl, .max_results, .criteria]' <<<"$req") == '[0,100,["IsHost"]]' ]] \
  || fail "list request: $req"
# Piped without --json: the same JSON lines; --all changes only the hop limit.
rm -f "$tmp/rec"/*.cbor
lines=$("$zinq" --ticket "$ticket" node list --all | wc -l)
[[ $lines == 2 ]] || fail "piped node list: $lines lines"
req=$(request zinq_node_query_1)
[[ $(jq -c '[.ttl, .max_results, has("criteria")]' <<<"$req") == '[2,100,false]' ]] \
  || fail "--all request: $req"
# On a terminal: the progress line on stderr, then the table.
out=$(script -qec "$zinq --ticket '$ticket' node list" /dev/null </dev/null)
[[ $out == *$'\rDiscovering... 1 node\rDiscovering... 2 nodes\r\e[K'* ]] \
  || fail "progress: $(printf %q "$out")"
for cell in "┆ Node ID   ┆ Role      ┆" "node-0" "node-1" "Zivurerav" "2.0 KiB" "1.0 GiB" "75%"; do
  [[ $out == *"$cell"* ]] || fail "list table lacks '$cell': $out"
done
out=$("$zinq" --ticket "$ticket" node list --mine 2>&1); status=$?
[[ $status == 1 && $out == "Error: --mine requires an active wallet: "* ]] \
  || fail "--mine: $status '$out'"

# --- node rename -----------------------------------------------------------------------------
rename_with() {  # rename_with STEPS-JSON: sets $out and $status of `node rename new-name`
  start_stub "$(jq -n --argjson s "$1" '{alpns: {"zinq/admin/1": $s}}')" || return 1
  out=$("$zinq" --ticket "$ticket" node rename new-name 2>&1)
  status=$?
}
rename_with "$(steps "$(frame 81 "$("$PY" "$frames" admin renamed)")")"
[[ $status == 0 && $out == 'Node renamed to "new-name"' ]] || fail "rename Renamed: $status '$out'"
req=$(request zinq_admin_1)
[[ $req == '{"Rename": {"new_name": "new-name"}}' ]] || fail "rename request: $req"
rename_with "$(steps "$(frame 81 "$("$PY" "$frames" admin error)")")"
[[ $status == 1 && $out == "Error: server error (INVALID_NAME): invalid node name: Bad Name" ]] \
  || fail "rename Error: $status '$out'"
rename_with "$(steps "$(frame 81 "$("$PY" "$frames" admin accepted)")")"
[[ $status == 1 && $out == "Error: zinq/admin/1: expected Renamed, got Accepted" ]] \
  || fail "rename Accepted: $status '$out'"
rename_with "$(steps "$(frame 12 "$("$PY" "$frames" admin accepted)")")"
[[ $status == 1 && $out == "Error: zinq/admin/1: expected AdminResponse, got StatementError" ]] \
  || fail "rename wrong frame: $status '$out'"

# The node's administration is its operator's: a node of this machine (in identities.toml, its
# secret in the credential store) is dialled with its own key; any other with a throw-away one.
stub_did=$(jq -r .did "$tmp/ready")
grep -qv "^$stub_did\$" "$tmp/rec/peers.txt" || fail "a node not of this machine got its own key"
node_secret=$(printf '5a%.0s' $(seq 32))
conf=$HOME/.config/zinq
own_node() {  # own_node STEPS-JSON: a stub with the node secret, listed as this machine's node
  start_stub "$(jq -n --argjson s "$1" --arg k "$node_secret" '{secret_hex: $k, alpns: $s}')" \
    || return 1
  stub_did=$(jq -r .did "$tmp/ready")
  mkdir -p "$conf" && mkdir -p -m 700 "$conf/credentials"
  printf '[meta]\nversion = 1\n\n[[host]]\nname = "calm-otter"\nnode_id = "%s"\n' "$stub_did" \
    >"$conf/identities.toml"
  printf 'quic_port = 4244\ncreated = "2026-01-01T00:00:00Z"\n' >>"$conf/identities.toml"
  local file
  file=$conf/credentials/$(printf '%s.zinq' "$stub_did" | od -An -tx1 | tr -d ' \n')
  printf '%s' "$node_secret" >"$file" && chmod 600 "$file"
}
own_node "$(jq -n --argjson s "$(steps "$(frame 81 "$("$PY" "$frames" admin renamed)")")" \
  '{"zinq/admin/1": $s}')" || exit 1
out=$("$zinq" --ticket "$ticket" node rename new-name 2>&1)
[[ $out == 'Node renamed to "new-name"' ]] || fail "rename of this machine's node: '$out'"
[[ $(sort -u "$tmp/rec/peers.txt") == "$stub_did" ]] \
  || fail "this machine's node was not dialled with its key: $(cat "$tmp/rec/peers.txt")"
own_node "$(jq -n --argjson s "$(steps "$(frame 71 "$("$PY" "$frames" logs)")")" \
  '{"zinq/logs/1": $s}')" || exit 1
"$zinq" --ticket "$ticket" node logs >/dev/null 2>&1 || fail "logs of this machine's node"
[[ $(sort -u "$tmp/rec/peers.txt") == "$stub_did" ]] \
  || fail "the logs of this machine's node were not read with its key"
grep -q "$node_secret" "$tmp/logs.err" && fail "the node secret was shown"
rm -rf "$conf"

# --- node logs -------------------------------------------------------------------------------
batch=$(steps "$(frame 71 "$("$PY" "$frames" logs)")")
start_stub "$(jq -n --argjson s "$batch" '{alpns: {"zinq/logs/1": $s}}')" || exit 1
# The session token of the working directory goes with the request (b3sum names its file).
tag=$(printf 'zinq-session-v1' | b3sum --no-names | cut -c1-16)
mkdir -p .zinq/session && printf 'tok-secret-123' >".zinq/session/tok-$tag"
chmod 600 ".zinq/session/tok-$tag"
logs_request() {  # logs_request ARGS... -> the LogsRequest the node got, as JSON
  rm -f "$tmp/rec"/*.cbor
  "$zinq" --ticket "$ticket" "$@" >"$tmp/logs.out" 2>"$tmp/logs.err" \
    || fail "zinq $*: $(cat "$tmp/logs.err")"
  request zinq_logs_1
}
check_logs() {  # check_logs JQ-EXPECTED ARGS...
  local want=$1
  shift
  local got
  got=$(logs_request "$@" | jq -c '[.level, .tail, .follow, .since, .session_token]')
  [[ $got == "$want" ]] || fail "zinq $*: request $got, expected $want"
}
check_logs '["Warn",100,false,null,"tok-secret-123"]' node logs
check_logs '["Info",100,false,null,"tok-secret-123"]' -v node logs
check_logs '["Debug",100,false,null,"tok-secret-123"]' -d node logs
check_logs '["Trace",100,false,null,"tok-secret-123"]' -t node logs
check_logs '["Warn",null,true,null,"tok-secret-123"]' node logs --follow
check_logs '["Warn",0,false,null,"tok-secret-123"]' node logs --tail 0
got=$(logs_request node logs --target node:: | jq -c .target_filter)
[[ $got == '"node::"' ]] || fail "--target: $got"
# The event is written through the client's log output, its escape byte escaped.
logs_request node logs >/dev/null
grep -q 'slow query\\u{1b}\[31m red' "$tmp/logs.err" \
  || fail "re-emitted event: $(cat -v "$tmp/logs.err")"
grep -q $'\e\\[31m red' "$tmp/logs.err" && fail "a node's escape byte reached the terminal"
[[ ! -s $tmp/logs.out ]] || fail "node logs wrote to stdout: $(cat "$tmp/logs.out")"
out=$("$zinq" --ticket "$ticket" node logs --tail 18446744073709551615 2>&1); status=$?
[[ $status == 0 ]] || fail "largest tail: $status $out"
stop_stub

[[ $failures == 0 ]] || { echo "$failures failure(s)"; exit 1; }
echo "all node program checks passed"
