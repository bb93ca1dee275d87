#!/usr/bin/env bash
# zinq bench run end to end on one machine: the custodian and a node on 127.0.0.1 under a
# temporary HOME, a wallet, a session and a workspace made with the client, then
# `zinq bench run --ticket T --workspace W --universities 1 --markdown`: the load succeeds and
# every query's row count in the Markdown report equals the count that the generator's test
# computes with its own brute-force evaluator over the same data (seed 0, one university).
# Usage: bench_e2e_test.sh <zinq> <zinq-host> <zinq-zivurerav> <expected rows .tsv>
set -u
for b in "$1" "$2" "$3"; do [ -x "$b" ] || { echo "skipped: $b is not built"; exit 77; }; done
[ $# -eq 4 ] || { echo "usage: $0 <zinq> <zinq-host> <zinq-zivurerav> <rows.tsv>" >&2; exit 2; }
zinq=$(realpath "$1")
host=$(realpath "$2")
custodian=$(realpath "$3")
expected=$(realpath "$4")
PY=/usr/bin/python3

tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if [ -n "${KEEP:-}" ]; then echo "kept in $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "skipped: $*"; exit 77; }

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME XDG_DATA_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID \
      ZINQ_NODE_NAME ZINQ_NODE ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR ZINQ_QUIC_PORT \
      ZINQ_ZIVURERAV_ENDPOINT ZINQ_ZIVURERAV_DATA_DIR FLY_REGION FLY_APP_NAME FLY_ALLOC_ID \
      FLY_MACHINE_ID FLY_PRIVATE_IP ZINQ_REGION ZINQ_LOG ZINQ_WALLET ZINQ_SEED_PHRASE ZINQ_WORKSPACE \
      ZINQ_TICKET
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run ZINQ_DATA_DIR=$tmp/data ZINQ_ZIVURERAV_DATA_DIR=$tmp/zdata
mkdir -p "$HOME" "$tmp/work" "$tmp/logs" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp/work" || exit 1

free_port() {
  "$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {  # wait_for FILE TEXT PID: until FILE holds TEXT, or PID ended
  local i
  for ((i = 0; i < 600; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF -- "$2" "$1" 2>/dev/null
}
step() {  # step NAME ARGS...: zinq with its output kept; its status
  local name=$1
  shift
  "$zinq" "$@" >"$tmp/logs/$name.out" 2>"$tmp/logs/$name.err"
}

zport=$(free_port)
"$custodian" init --quic-port "$zport" >"$tmp/logs/zinit.out" 2>&1 || fail "custodian init: $(tail -3 "$tmp/logs/zinit.out")"
"$custodian" serve --quic-port "$zport" --bind-addr 127.0.0.1 >"$tmp/logs/zserve.log" 2>&1 &
pids+=($!)
wait_for "$tmp/logs/zserve.log" "zivurerav ready" "${pids[-1]}" || fail "custodian not ready: $(tail -3 "$tmp/logs/zserve.log")"
hport=$(free_port)
"$host" init --port "$hport" >"$tmp/logs/hinit.out" 2>&1 || fail "node init: $(tail -3 "$tmp/logs/hinit.out")"
"$host" serve --host 127.0.0.1 >"$tmp/logs/hserve.out" 2>"$tmp/logs/hserve.log" &
pids+=($!)
wait_for "$tmp/logs/hserve.log" "node daemon started" "${pids[-1]}" || fail "node not serving: $(tail -3 "$tmp/logs/hserve.log")"

built_or_skip() {  # built_or_skip NAME: a command the program answers "is not built yet" skips
  grep -q "is not built yet" "$tmp/logs/$1.err" && skip "$(cat "$tmp/logs/$1.err")"
  return 0
}
step wallet wallet create || { built_or_skip wallet; fail "wallet create: $(cat "$tmp/logs/wallet.err")"; }
step session session create || { built_or_skip session; fail "session create: $(cat "$tmp/logs/session.err")"; }
step workspace workspace create --name bench || fail "workspace create: $(cat "$tmp/logs/workspace.err")"

# The node's ticket: its key (from the did:key that init reports) and its QUIC address.
ticket=$("$PY" - "$tmp/logs/hinit.out" "$hport" <<'TICKET'
import json, re, sys
text = open(sys.argv[1]).read()
did = re.search(r"did:key:z([1-9A-HJ-NP-Za-km-z]+)", text).group(1)
alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
n = 0
for c in did:
    n = n * 58 + alphabet.index(c)
raw = n.to_bytes(34, "big")
assert raw[:2] == b"\xed\x01", raw[:2]
print(json.dumps({"id": raw[2:].hex(), "addrs": [{"Ip": "127.0.0.1:%s" % sys.argv[2]}]}))
TICKET
) || fail "no node key in init's output: $(cat "$tmp/logs/hinit.out")"

step bench bench run --ticket "$ticket" --workspace bench --universities 1 --markdown
status=$?
[ $status -eq 0 ] || fail "bench run status $status: $(tail -20 "$tmp/logs/bench.err")"
grep -q '^    Triples:       178012$' "$tmp/logs/bench.err" || fail "ingest: $(grep -A3 'Ingest (' "$tmp/logs/bench.err")"
head -1 "$tmp/logs/bench.out" | grep -qx '# LUBM End-to-End Benchmark' || fail "report: $(head -3 "$tmp/logs/bench.out")"
bad=0
while IFS=$'\t' read -r name rows; do
  case "$name" in ''|'#'*) continue ;; esac
  got=$(sed -n "s/^| $name | \([^ ]*\) | .*/\1/p" "$tmp/logs/bench.out")
  if [ "$got" != "$rows" ]; then
    echo "$name: $got rows, the evaluator counts $rows" >&2
    bad=1
  fi
done <"$expected"
[ $bad -eq 0 ] || fail "row counts differ; errors: $(grep -A1 'ERROR in' "$tmp/logs/bench.err" | head -20)"
echo "bench end to end: ok"
