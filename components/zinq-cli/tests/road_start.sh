# Sourced by the road tests: a temporary HOME with the custodian and a node serving on
# 127.0.0.1, and a wallet and a session made with the client. The caller sets zinq, host,
# custodian and PY; it gets tmp, pids (stopped at exit), fail, skip, step, wait_for, free_port,
# and the ports zport and hport.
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
