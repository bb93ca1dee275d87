#!/usr/bin/env bash
# zinq host default|status|version|logs and zinq gateway status|version|logs as a user runs them,
# against zinq-stub-node scripts on 127.0.0.1: one reached by --ticket (the network's view), and
# others on this user's discovery sockets (nodes of this machine, a stand-in gateway). Answers
# are written with python3-cbor2, the requests the stubs got are read back with it.
# Usage: host_gateway_program_test.sh <zinq> <zinq-stub-node> <node_frames.py>
set -u
zinq=$(realpath "$1")
stub=$(realpath "$2")
frames=$(realpath "$3")
PY=/usr/bin/python3
"$PY" -c 'import cbor2, nacl' 2>/dev/null ||
  { echo "skipped: python3-cbor2 or nacl missing"; exit 77; }
command -v jq >/dev/null || { echo "skipped: jq missing"; exit 77; }

tmp=$(mktemp -d)
pids=()
stop_stubs() {
  local p
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  pids=()
}
cleanup() {
  stop_stubs
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME ZINQ_NODE_SECRET ZINQ_TICKET ZINQ_WORKSPACE ZINQ_LOG NO_COLOR
unset ZINQ_DATA_DIR ZINQ_NODE
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" "$tmp/work" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp/work" || exit 1
data=$HOME/.local/share/zinq

# launch NAME SCRIPT-JSON: a stub recording into $tmp/NAME.rec; sets ${NAME}_ticket, ${NAME}_did.
launch() {
  local name=$1
  rm -rf "$tmp/$name.rec" && mkdir -p "$tmp/$name.rec"
  jq --arg rec "$tmp/$name.rec" '. + {record_dir: $rec}' <<<"$2" >"$tmp/$name.json"
  : >"$tmp/$name.ready"
  "$stub" "$tmp/$name.json" >"$tmp/$name.ready" 2>"$tmp/$name.err" &
  pids+=($!)
  for _ in $(seq 200); do [[ -s $tmp/$name.ready ]] && break; sleep 0.05; done
  [[ -s $tmp/$name.ready ]] ||
    { fail "stub $name did not get ready: $(cat "$tmp/$name.err")"; return 1; }
  printf -v "${name}_ticket" '%s' "$(jq -r .ticket "$tmp/$name.ready")"
  printf -v "${name}_did" '%s' "$(jq -r .did "$tmp/$name.ready")"
}
frame() { jq -n --argjson k "$1" --arg h "$2" '{frame: {kind: $k, cbor_hex: $h}}'; }
steps() { jq -s . <<<"$*"; }
# The request a stub recorded for an ALPN's stream, decoded.
request() { "$PY" "$frames" show "$(ls "$tmp/$1.rec"/*."$2".*.cbor | head -1)"; }
run() {  # run ARGS...: sets $out (stdout and stderr) and $status
  out=$("$zinq" "$@" 2>&1)
  status=$?
}

mapfile -t items < <("$PY" "$frames" profiles 3)
mapfile -t one < <("$PY" "$frames" profiles 1)
# The network node answers with profiles 0, 1 and 2 (node-0, node-1, node-2).
net_steps=$(steps "$(frame 173 "${items[0]}")" "$(frame 173 "${items[1]}")" \
  "$(frame 173 "${items[2]}")" "$(frame 174 "${items[3]}")")
# A node of this machine, answering its own queries with profile 0.
own_steps=$(steps "$(frame 173 "${one[0]}")" "$(frame 174 "${one[1]}")")
launch net "$(jq -n --argjson s "$net_steps" '{alpns: {"zinq/node-query/1": $s}}')" || exit 1

# --- host status and version: the node's own profile, as node status and version show it ----
run --ticket "$net_ticket" host status
[[ $status == 0 && $out == "Node status:"* && $out == *"Node Name ┆ node-0"* ]] \
  || fail "host status: $status '$out'"
req=$(request net zinq_node_query_1)
[[ $(jq -c '[.ttl, .max_results, has("criteria")]' <<<"$req") == '[0,1,false]' ]] \
  || fail "host status request: $req"
did0=$("$PY" "$frames" did 0)
run --ticket "$net_ticket" --long host version
[[ $status == 0 && $out == $'  Version:   0.12.3.7\n  NodeId:    '"$did0" ]] \
  || fail "host version --long: $status '$out'"
run --ticket "$net_ticket" host version
[[ $out == $'  Version:   0.12.3.7\n  NodeId:    '"${did0:12:8}…" ]] ||
  fail "host version: '$out'"
run --ticket "not a ticket" host status
[[ $status == 1 && $out == "Error: "* ]] || fail "host status, bad ticket: $status '$out'"
bad_ticket_error=$out

# --- host default -------------------------------------------------------------------------
# Two nodes on this machine's sockets: "twin" is node-2 of the network list (same key), "solo"
# is known only here. Both call themselves stub-node.
launch twin "$(jq -n --argjson s "$own_steps" --arg d "$XDG_RUNTIME_DIR/zinq" --arg k \
  "$(printf '03%.0s' $(seq 32))" '{discovery_dir: $d, secret_hex: $k,
   alpns: {"zinq/node-query/1": $s}}')" || exit 1
launch solo "$(jq -n --argjson s "$own_steps" --arg d "$XDG_RUNTIME_DIR/zinq" \
  '{discovery_dir: $d, alpns: {"zinq/node-query/1": $s}}')" || exit 1
[[ $twin_did == $("$PY" "$frames" did 2) ]] || fail "twin stub key: $twin_did"
# Known both ways, the node is listed once (as the network knows it): stub-node is only solo.
rm -f "$tmp/net.rec"/*.cbor
run --ticket "$net_ticket" host default stub-node
[[ $status == 0 && $out == "Default node set to stub-node (${solo_did:12:8}…)" ]] \
  || fail "host default stub-node: $status '$out'"
req=$(request net zinq_node_query_1)
[[ $(jq -c '[.ttl, .max_results, has("criteria")]' <<<"$req") == '[0,100,false]' ]] \
  || fail "host default request: $req"
saved=$(jq -r .node_id "$data/default-node.json")
[[ $saved == "$solo_did" ]] || fail "default-node.json names $saved, not solo"
[[ $(jq -r .name "$data/default-node.json") == stub-node ]] || fail "default-node.json name"
# A later command without a target reaches the saved node.
rm -f "$tmp/solo.rec"/*.cbor
run node version
[[ $status == 0 && $out == $'  Version:   0.12.3.7\n  NodeId:    '"${did0:12:8}…" ]] \
  || fail "node version through the default node: $status '$out'"
ls "$tmp/solo.rec"/*.zinq_node_query_1.*.cbor >/dev/null 2>&1 \
  || fail "the saved default node was not asked"
# --long shows the whole id; a node of the network list; no match lists the candidates once.
run --ticket "$net_ticket" --long host default node-2
[[ $status == 0 && $out == "Default node set to node-2 ($twin_did)" ]] \
  || fail "host default --long node-2: $status '$out'"
[[ $(jq -r .node_id "$data/default-node.json") == "$twin_did" ]] || fail "node-2 not saved"
run --ticket "$net_ticket" host default nowhere
[[ $status == 1 && $out == "Error: "*"Available nodes:"* ]] \
  || fail "host default nowhere: $status '$out'"
[[ $(grep -c "node-2" <<<"$out") == 1 && $(grep -c "stub-node" <<<"$out") == 1 ]] \
  || fail "candidates not listed once each: '$out'"
[[ $(jq -r .node_id "$data/default-node.json") == "$twin_did" ]] \
  || fail "a failed host default changed the saved node"
run --ticket "not a ticket" host default node-0
hint=$'\n(is a node running? start one with `zinq host start`)'
[[ $status == 1 && $out == "$bad_ticket_error$hint" ]] \
  || fail "host default, bad ticket: $status '$out'"
# A node that resets the query's stream.
launch reset "$(jq -n '{alpns: {"zinq/node-query/1": [{"reset": 7}]}}')" || exit 1
run --ticket "$reset_ticket" host default node-0
[[ $status == 1 && $out == "Error: discovery failed: "* ]] ||
  fail "host default, reset: $status '$out'"
# A file that cannot be replaced (a directory in its place; the test may run as root).
rm -f "$data/default-node.json" && mkdir "$data/default-node.json"
run --ticket "$net_ticket" host default node-0
[[ $status == 1 && $out == "Error: failed to write $data/default-node.json: "* ]] \
  || fail "host default, unwritable file: $status '$out'"
rmdir "$data/default-node.json"

# --- host logs ----------------------------------------------------------------------------
batch=$(steps "$(frame 71 "$("$PY" "$frames" logs)")")
launch logs "$(jq -n --argjson s "$batch" '{alpns: {"zinq/logs/1": $s}}')" || exit 1
"$zinq" --ticket "$logs_ticket" -v host logs --tail 5 --target node:: >"$tmp/out" 2>"$tmp/err" \
  || fail "host logs: $(cat "$tmp/err")"
got=$(request logs zinq_logs_1 | jq -c '[.level, .tail, .follow, .target_filter]')
[[ $got == '["Info",5,false,"node::"]' ]] || fail "host logs request: $got"
grep -q 'slow query' "$tmp/err" || fail "host logs re-emitted nothing: $(cat "$tmp/err")"
[[ ! -s $tmp/out ]] || fail "host logs wrote to stdout"

# --- gateway status, version and logs --------------------------------------------------------
no_gateway="Error: no gateway found via socket discovery. Is zinq-gateway running?"
stop_stubs
launch net "$(jq -n --argjson s "$net_steps" '{alpns: {"zinq/node-query/1": $s}}')" || exit 1
run --ticket "$net_ticket" gateway status
[[ $status == 1 && $out == "$no_gateway" ]] \
  || fail "gateway status without a gateway: $status '$out'"
# A node socket does not count as a gateway.
launch node "$(jq -n --argjson s "$own_steps" --arg d "$XDG_RUNTIME_DIR/zinq" \
  '{discovery_dir: $d, alpns: {"zinq/node-query/1": $s}}')" || exit 1
run --ticket "$net_ticket" gateway version
[[ $status == 1 && $out == "$no_gateway" ]] \
  || fail "gateway version beside a node socket only: $status '$out'"
mapfile -t gw < <("$PY" "$frames" profiles 2)
gw_steps=$(steps "$(frame 173 "${gw[1]}")" "$(frame 174 "${gw[2]}")")
# The gateway's socket advertises 0.0.0.0: it is dialled on 127.0.0.1.
launch gw "$(jq -n --argjson s "$gw_steps" --argjson l "$batch" --arg d "$XDG_RUNTIME_DIR/zinq" \
  '{discovery_dir: $d, socket_kind: "gateway", profile_ip: "0.0.0.0",
    alpns: {"zinq/node-query/1": $s, "zinq/logs/1": $l}}')" || exit 1
run --ticket "$net_ticket" gateway status
[[ $status == 0 && $out == "Gateway status:"* && $out == *"Node Name ┆ node-1"* ]] \
  || fail "gateway status: $status '$out'"
ls "$tmp/net.rec"/*.cbor >/dev/null 2>&1 && fail "gateway status asked the target node"
did1=$("$PY" "$frames" did 1)
run --ticket "$net_ticket" gateway version
[[ $status == 0 && $out == $'  Version:   0.12.3.7\n  NodeId:    '"${did1:12:8}…" ]] \
  || fail "gateway version: $status '$out'"
run --ticket "$net_ticket" --long gateway version
[[ $out == $'  Version:   0.12.3.7\n  NodeId:    '"$did1" ]] ||
  fail "gateway version --long: '$out'"
run --ticket "$net_ticket" -v gateway version
[[ $out == *"resolved gateway via discovery socket"*"${gw_did#did:key:}"* ]] \
  || fail "gateway version -v: no discovery event: '$out'"
run --ticket "not a ticket" gateway status
[[ $status == 1 && $out == "$bad_ticket_error" ]] || fail "gateway status, bad ticket: '$out'"
check_gateway_logs() {  # check_gateway_logs JQ-EXPECTED ARGS...
  local want=$1
  shift
  rm -f "$tmp/gw.rec"/*.cbor
  "$zinq" --ticket "$net_ticket" "$@" >"$tmp/out" 2>"$tmp/err" || fail "zinq $*: $(cat "$tmp/err")"
  local got
  got=$(request gw zinq_logs_1 | jq -c '[.level, .tail, .follow, .target_filter]')
  [[ $got == "$want" ]] || fail "zinq $*: request $got, expected $want"
}
check_gateway_logs '["Warn",100,false,null]' gateway logs
check_gateway_logs '["Warn",null,true,null]' gateway logs --follow
check_gateway_logs '["Debug",5,false,"gw::"]' -d gateway logs --tail 5 --target gw::
grep -q 'slow query' "$tmp/err" || fail "gateway logs re-emitted nothing: $(cat "$tmp/err")"
# A gateway whose profile cannot be asked, and one whose log cannot be opened.
stop_stubs
launch net "$(jq -n --argjson s "$net_steps" '{alpns: {"zinq/node-query/1": $s}}')" || exit 1
launch gw "$(jq -n --arg d "$XDG_RUNTIME_DIR/zinq" '{discovery_dir: $d, socket_kind: "gateway",
  supported_alpns: ["zinq/node-query/1"], alpns: {"zinq/other/1": []}}')" || exit 1
run --ticket "$net_ticket" gateway status
[[ $status == 1 && $out == "Error: failed to query gateway status: "* ]] \
  || fail "gateway status, no node-query: $status '$out'"
run --ticket "$net_ticket" gateway version
[[ $status == 1 && $out == "Error: failed to query gateway profile: "* ]] \
  || fail "gateway version, no node-query: $status '$out'"
run --ticket "$net_ticket" gateway logs
[[ $status == 1 && $out == "Error: failed to connect to gateway logs: "* ]] \
  || fail "gateway logs, no logs service: $status '$out'"
# The service actions need the gateway's entry in identities.toml.
run gateway start --user
[[ $status == 1 && $out == "Error: gateway identity not found — is the gateway installed?" ]] \
  || fail "gateway start without an identity: $status '$out'"
stop_stubs

[[ $failures == 0 ]] || { echo "$failures failure(s)"; exit 1; }
echo "all host and gateway program checks passed"
