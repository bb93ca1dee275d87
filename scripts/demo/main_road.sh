# The pieces of the main road that scripts/demo.sh and its tests share (sourced, not run):
# one machine, one temporary directory that holds HOME, the data of both programs and the
# runtime directory of the local discovery sockets, everything on 127.0.0.1.
#
# Every command a user would type goes through road_run: it is printed first, as typed, then
# run in the user's working directory ($ROAD_DIR/work); its output is shown and kept in
# $ROAD_DIR/steps/<label>.out and .err, its exit status in <label>.status.

road_pids=()

# road_init BUILD_DIR DIR: the programs from BUILD_DIR on PATH, a clean environment in DIR.
road_init() {
  local build=$1
  ROAD_DIR=$2
  local name dir
  ROAD_MISSING=()
  for name in zinq-zivurerav zinq-host zinq; do
    dir=$(find "$build" -maxdepth 4 -type f -name "$name" -perm -u+x -printf '%h\n' 2>/dev/null | head -1)
    if [[ -n $dir ]]; then PATH=$(realpath "$dir"):$PATH; else ROAD_MISSING+=("$name"); fi
  done
  export PATH
  # Nothing of the caller's own node, wallet or session may leak in.
  unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME XDG_DATA_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID \
        ZINQ_NODE_NAME ZINQ_NODE ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR ZINQ_QUIC_PORT \
        ZINQ_ZIVURERAV_ENDPOINT ZINQ_ZIVURERAV_DATA_DIR FLY_REGION FLY_APP_NAME FLY_ALLOC_ID \
        FLY_MACHINE_ID FLY_PRIVATE_IP ZINQ_REGION ZINQ_LOG ZINQ_WAKE_ENDPOINT ZINQ_WALLET \
        ZINQ_SEED_PHRASE ZINQ_WORKSPACE
  export HOME=$ROAD_DIR/home XDG_RUNTIME_DIR=$ROAD_DIR/run ZINQ_DATA_DIR=$ROAD_DIR/data \
         ZINQ_ZIVURERAV_DATA_DIR=$ROAD_DIR/zdata
  mkdir -p "$HOME" "$ROAD_DIR/work" "$ROAD_DIR/steps" "$ROAD_DIR/logs" || return 1
  [[ -d $XDG_RUNTIME_DIR ]] || mkdir -m 700 "$XDG_RUNTIME_DIR" || return 1
  cd "$ROAD_DIR/work" || return 1
}

road_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The command as a user types it: plain words bare, the others in single quotes.
road_show() {
  local line='$' word
  for word in "$@"; do
    if [[ $word == '&' || $word =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then line+=" $word"
    else line+=" '${word//\'/\'\\\'\'}'"; fi
  done
  printf '\n%s\n' "$line"
}

# road_run LABEL WORDS...: print, run, show and keep the output; the command's status.
road_run() {
  local label=$1; shift
  local steps=$ROAD_DIR/steps
  road_show "$@"
  "$@" >"$steps/$label.out" 2>"$steps/$label.err"
  local status=$?
  echo "$status" >"$steps/$label.status"
  road_plain "$steps/$label.err" >&2
  cat "$steps/$label.out"
  [[ -s $steps/$label.out && $(tail -c1 "$steps/$label.out") != "" ]] && echo
  return "$status"
}

road_plain() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }

# road_has WORDS...: whether the client has that command (its help answers).
road_has() {
  command -v zinq >/dev/null && zinq "$@" --help >/dev/null 2>&1
}

road_forget() {  # road_forget PID: no longer ours to stop
  local p kept=()
  for p in "${road_pids[@]}"; do [[ $p == "$1" ]] || kept+=("$p"); done
  road_pids=("${kept[@]}")
}

# road_wait_for FILE TEXT PID [TENTHS]: until FILE holds TEXT; fails when PID ended first.
road_wait_for() {
  local file=$1 text=$2 pid=$3 tries=${4:-600}
  for ((i = 0; i < tries; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -qF -- "$text" "$file" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

# The custodian: its identity once, then `serve` in the background until it is ready.
road_start_custodian() {
  if [[ -z ${ROAD_ZPORT:-} ]]; then
    ROAD_ZPORT=$(road_free_port)
    road_run custodian-init zinq-zivurerav init --quic-port "$ROAD_ZPORT" || return
  fi
  ROAD_ZRUN=$(( ${ROAD_ZRUN:-0} + 1 ))
  ROAD_ZLOG=$ROAD_DIR/logs/zivurerav.$ROAD_ZRUN.log
  road_show zinq-zivurerav serve --quic-port "$ROAD_ZPORT" --bind-addr 127.0.0.1 '&'
  zinq-zivurerav serve --quic-port "$ROAD_ZPORT" --bind-addr 127.0.0.1 >"$ROAD_ZLOG" 2>&1 &
  ROAD_ZPID=$!
  road_pids+=("$ROAD_ZPID")
  if ! road_wait_for "$ROAD_ZLOG" "zivurerav ready" "$ROAD_ZPID" 300; then
    echo "zinq-zivurerav did not get ready:" >&2; road_plain "$ROAD_ZLOG" | tail -5 >&2
    return 1
  fi
  echo "[custodian $ROAD_ZPID ready on 127.0.0.1:$ROAD_ZPORT; its log: $ROAD_ZLOG]"
}

# The node: initialised once (its secret made and stored, its host workspace with the
# custodian), then `serve` in the background until its handlers are registered.
road_start_node() {
  if [[ -z ${ROAD_HPORT:-} ]]; then
    ROAD_HPORT=$(road_free_port)
    road_run node-init zinq-host init --port "$ROAD_HPORT" || return
  fi
  ROAD_HRUN=$(( ${ROAD_HRUN:-0} + 1 ))
  ROAD_HOUT=$ROAD_DIR/logs/serve.$ROAD_HRUN.out
  ROAD_HLOG=$ROAD_DIR/logs/serve.$ROAD_HRUN.err
  road_show zinq-host serve --host 127.0.0.1 '&'
  zinq-host serve --host 127.0.0.1 >"$ROAD_HOUT" 2>"$ROAD_HLOG" &
  ROAD_HPID=$!
  road_pids+=("$ROAD_HPID")
  if ! road_wait_for "$ROAD_HLOG" "node daemon started" "$ROAD_HPID"; then
    echo "zinq-host serve did not start:" >&2; road_plain "$ROAD_HLOG" | tail -5 >&2
    return 1
  fi
  echo "[node $ROAD_HPID serving on 127.0.0.1:$ROAD_HPORT; its log: $ROAD_HLOG]"
}

# road_stop PID SIGNAL WHAT: the signal a user's Ctrl-C sends, and a clean exit (status 0).
road_stop() {
  local pid=$1 signal=$2 what=$3
  road_show kill -"$signal" "$pid"
  kill -s "$signal" "$pid" 2>/dev/null
  wait "$pid"
  local status=$?
  road_forget "$pid"
  echo "[$what exited with status $status]"
  return "$status"
}

road_stop_node() {
  road_stop "$ROAD_HPID" "${1:-INT}" "zinq-host serve" || return
  [[ $(cat "$ROAD_HOUT") == "Node daemon stopped." ]] || { echo "zinq-host serve printed: $(cat "$ROAD_HOUT")" >&2; return 1; }
}
road_stop_custodian() { road_stop "$ROAD_ZPID" "${1:-INT}" "zinq-zivurerav serve"; }

road_kill9() {  # road_kill9 PID: a crash, not a stop
  road_show kill -9 "$1"
  kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  road_forget "$1"
}

# Whatever is still running is ours to end: by its PID, never by name.
road_cleanup() {
  local p
  for p in "${road_pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  road_pids=()
}

# road_syntax FILE: the reader's name for rapper and rdflib, by the file's extension.
road_syntax() {
  case $1 in
    *.ttl) echo turtle ;;
    *.nt) echo ntriples ;;
    *.rdf|*.owl|*.xml) echo rdfxml ;;
    *) return 1 ;;
  esac
}
