#!/usr/bin/env bash
# A graph-store GET of a LUBM graph as N-Triples from a running node, beside serdi reading and
# writing the same file. zinq-zivurerav and `zinq-host serve --host 127.0.0.1` run in a
# temporary HOME; a wallet, a session and a workspace are made with the client and the first
# LINES lines of the generated LUBM N-Triples (seed 0) are uploaded with `zinq upload` into one
# named graph. The node is then restarted, so that its peak RSS (VmHWM) holds no trace of the
# upload, and zinq-host-gsp-get asks for the graph with the session's token, timed from the
# request to the body's end. Printed per size: the body's MB/s, the node's RSS before the GET
# and its peak after it (and its peak after a HEAD, which loads the workspace without a body),
# and serdi's MB/s over the same file; then our MB/s over serdi's (goal
# >= 0.5) and the peak RSS of the largest size over that of the first (goal <= 1.2).
# Every measurement runs RUNS times, ours and serdi's alternately; the best of each is printed.
#
# Usage: gsp_get_compare.sh BENCH_BUILD_DIR   Settings (environment): GSP_GET_LINES (line counts,
# default "1000000 5000000"), GSP_GET_RUNS (2), GSP_GET_UPLOAD_LIMIT (seconds an upload may take
# before larger sizes are skipped, default 240).
set -euo pipefail
build_dir=$(realpath "${1:-build-bench}")
zinq=$build_dir/components/zinq-cli/zinq
host=$build_dir/components/zinq-host/zinq-host
custodian=$build_dir/components/zinq-zivurerav/zinq-zivurerav
getter=$build_dir/components/zinq-host/zinq-host-gsp-get
generator=$build_dir/components/zinq-test-data/zinq-test-data-bench
for b in "$zinq" "$host" "$custodian" "$getter" "$generator"; do
  [ -x "$b" ] || { echo "gsp_get_compare.sh: $b not built; skipping"; exit 0; }
done
if ! command -v serdi > /dev/null; then
  echo "gsp_get_compare.sh: serdi not installed; skipping"
  exit 0
fi
sizes=${GSP_GET_LINES:-1000000 5000000}
runs=${GSP_GET_RUNS:-2}
upload_limit=${GSP_GET_UPLOAD_LIMIT:-240}
PY=/usr/bin/python3
graph=urn:zinq:bench:lubm

work=$(mktemp -d)
zpid="" hpid=""
stop() {  # PID: SIGINT, then wait
  [ -n "$1" ] || return 0
  kill -INT "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
}
cleanup() {
  stop "$hpid"
  stop "$zpid"
  rm -rf "$work"
}
trap cleanup EXIT

for v in ZINQ_CONFIG_DIR XDG_CONFIG_HOME XDG_DATA_HOME ZINQ_NODE_SECRET ZINQ_NODE_ID \
         ZINQ_NODE_NAME ZINQ_NODE ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR \
         ZINQ_QUIC_PORT ZINQ_ZIVURERAV_ENDPOINT \
         ZINQ_WALLET ZINQ_SEED_PHRASE ZINQ_WORKSPACE ZINQ_TICKET ZINQ_LOG ZINQ_WAKE_ENDPOINT; do
  unset "$v"
done
export HOME=$work/home XDG_RUNTIME_DIR=$work/run ZINQ_DATA_DIR=$work/data \
       ZINQ_ZIVURERAV_DATA_DIR=$work/zdata
mkdir -p "$HOME" "$work/client" "$work/logs" && mkdir -m 700 "$XDG_RUNTIME_DIR"
cd "$work/client"

udp_port() {
  "$PY" -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {  # FILE TEXT PID
  local i
  for ((i = 0; i < 1200; i++)); do
    grep -qF -- "$2" "$1" 2> /dev/null && return 0
    kill -0 "$3" 2> /dev/null || break
    sleep 0.1
  done
  grep -qF -- "$2" "$1" 2> /dev/null
}
status_kib() {  # PID FIELD: a /proc/<pid>/status field in KiB
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}
mib() { LC_ALL=C awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
mbps() {
  LC_ALL=C awk -v b="$1" -v s="$2" \
    'BEGIN { if (s > 0) printf "%.1f", b / 1e6 / s; else print "N/A" }'
}
ratio() {
  LC_ALL=C awk -v a="$1" -v b="$2" \
    'BEGIN { if (b > 0 && a != "N/A" && b != "N/A") printf "%.2f", a / b; else print "N/A" }'
}

zport=$(udp_port)
"$custodian" init --quic-port "$zport" > "$work/logs/zinit" 2>&1
"$custodian" serve --quic-port "$zport" --bind-addr 127.0.0.1 > "$work/logs/zserve" 2>&1 &
zpid=$!
wait_for "$work/logs/zserve" "zivurerav ready" "$zpid" \
  || { echo "custodian did not start"; exit 1; }
hport=$(udp_port)
secret=$("$PY" -c 'import os; print(os.urandom(32).hex())')
(umask 077 && printf %s "$secret" > "$work/node.key")
ZINQ_NODE_SECRET=$secret "$host" init --port "$hport" > "$work/logs/hinit" 2>&1
serve_no=0
start_node() {
  serve_no=$((serve_no + 1))
  "$host" serve --host 127.0.0.1 > "$work/logs/hserve-$serve_no.out" \
    2> "$work/logs/hserve-$serve_no" &
  hpid=$!
  wait_for "$work/logs/hserve-$serve_no" "node daemon started" "$hpid" \
    || { echo "node did not start: $(tail -3 "$work/logs/hserve-$serve_no")"; exit 1; }
}
start_node
"$zinq" wallet create > /dev/null 2> "$work/logs/wallet" \
  || { echo "wallet create failed: $(cat "$work/logs/wallet")"; exit 0; }
"$zinq" session create > /dev/null 2> "$work/logs/session" \
  || { echo "session create failed: $(cat "$work/logs/session")"; exit 0; }
token_file=$(find "$work/client/.zinq/session" -maxdepth 1 -type f -name 'tok-*' | head -1)
[ -n "$token_file" ] || { echo "no session token file under $work/client/.zinq/session"; exit 1; }

# Enough universities for the largest size, generated once; each size is its first lines.
largest=0
for n in $sizes; do [ "$n" -gt "$largest" ] && largest=$n; done
universities=1
"$generator" --generate "$work/one.nt" 1 > /dev/null
per_university=$(wc -l < "$work/one.nt")
# Universities differ in size: a fifth more than the first one's count suggests.
universities=$(( largest * 6 / 5 / per_university + 1 ))
rm -f "$work/one.nt"
"$generator" --generate "$work/lubm.nt" "$universities" > /dev/null
echo "LUBM $universities universities (seed 0): $(wc -l < "$work/lubm.nt") lines;" \
  "$runs runs each, best shown"
printf '%-10s %8s %10s %10s %14s %14s %10s %8s\n' lines "MB" "GET s" "GET MB/s" "RSS before" \
  "peak RSS MiB" "serdi MB/s" "ratio"

first_peak=""
last_peak=""
for n in $sizes; do
  doc=$work/lubm-$n.nt
  head -n "$n" "$work/lubm.nt" > "$doc"
  bytes=$(stat -c %s "$doc")
  ws_out=$("$zinq" workspace create --name "bench-$n" 2> "$work/logs/ws-$n") \
    || { echo "workspace create failed: $(cat "$work/logs/ws-$n")"; break; }
  ws=$(printf '%s' "$ws_out" | grep -o 'urn:zinq:workspace:[0-9a-f-]\{36\}' | head -1)
  [ -n "$ws" ] || { echo "no workspace id in: $ws_out"; break; }
  up_start=$(date +%s.%N)
  if ! "$zinq" upload "$doc" --workspace "$ws" --graph "$graph" --json > "$work/up-$n.json" \
       2> "$work/up-$n.err"; then
    echo "zinq upload of $n lines failed: $(tail -1 "$work/up-$n.err")" \
      "($(jq -r 'select(.event == "file_error") | .error' "$work/up-$n.json" 2> /dev/null))"
    break
  fi
  up_s=$(LC_ALL=C awk -v a="$up_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  quads=$(jq -r 'select(.event == "complete") | .total_quads' "$work/up-$n.json")

  echo "  upload of $n lines: ${up_s} s, $quads quads"
  # A fresh node process for the reads: its peak RSS is the start plus the GETs.
  stop "$hpid"
  hpid=""
  start_node
  rss_before=$(status_kib "$hpid" VmRSS)
  # A HEAD loads the workspace as a GET does, without a body: the peak after it is the loaded
  # workspace, and what the GETs add beyond it is the streaming (and the caches it fills).
  "$zinq" session create > /dev/null 2> "$work/logs/session-$n-head" \
    || { echo "session create failed: $(cat "$work/logs/session-$n-head")"; exit 1; }
  "$getter" --port "$hport" --node-key-file "$work/node.key" --token-file "$token_file" \
    --workspace "$ws" --graph "$graph" --head > /dev/null || { echo "HEAD failed"; exit 1; }
  loaded=$(status_kib "$hpid" VmHWM)
  : > "$work/ours-$n" && : > "$work/serdi-$n"
  for ((r = 0; r < runs; r++)); do
    # Sessions live in the node's memory and expire: a new one for every GET, made untimed.
    "$zinq" session create > /dev/null 2> "$work/logs/session-$n-$r" \
      || { echo "session create failed: $(cat "$work/logs/session-$n-$r")"; exit 1; }
    out=$("$getter" --port "$hport" --node-key-file "$work/node.key" --token-file "$token_file" \
      --workspace "$ws" --graph "$graph" --accept application/n-triples) \
      || { echo "GET of $n lines failed"; exit 1; }
    set -- $out
    echo "$4 $2" >> "$work/ours-$n"
    start=$(date +%s.%N)
    serdi -i ntriples -o ntriples "$doc" > /dev/null
    end=$(date +%s.%N)
    LC_ALL=C awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }' >> "$work/serdi-$n"
  done
  peak=$(status_kib "$hpid" VmHWM)
  echo "  GET runs: $(cut -d' ' -f1 "$work/ours-$n" | tr '\n' ' ')s;" \
    "serdi runs: $(tr '\n' ' ' < "$work/serdi-$n")s"
  read -r get_s got_bytes < <(LC_ALL=C sort -g "$work/ours-$n" | head -1)
  serdi_s=$(LC_ALL=C sort -g "$work/serdi-$n" | head -1)
  ours=$(mbps "$got_bytes" "$get_s")
  theirs=$(mbps "$bytes" "$serdi_s")
  printf '%-10s %8s %10s %10s %14s %14s %10s %8s\n' "$n" "$(mbps "$bytes" 1)" "$get_s" "$ours" \
    "$(mib "$rss_before")" "$(mib "$peak")" "$theirs" "$(ratio "$ours" "$theirs")"
  echo "  (body $got_bytes bytes; serdi ${serdi_s} s; goal GET/serdi >= 0.5;" \
    "peak RSS after a HEAD, the workspace loaded: $(mib "$loaded") MiB)"
  [ -n "$first_peak" ] || first_peak=$peak
  last_peak=$peak
  rm -f "$doc"
  if LC_ALL=C awk -v s="$up_s" -v l="$upload_limit" 'BEGIN { exit !(s > l) }'; then
    echo "  the upload took more than ${upload_limit} s: larger sizes skipped"
    break
  fi
done
if [ -n "$first_peak" ] && [ "$first_peak" != "$last_peak" ]; then
  echo "peak RSS, largest size over first: $(ratio "$last_peak" "$first_peak") (goal <= 1.2)"
fi
