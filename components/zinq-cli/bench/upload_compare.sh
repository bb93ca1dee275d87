#!/usr/bin/env bash
# `zinq upload` of the LUBM N-Triples file (1 and 10 universities, seed 0) to a running node on
# 127.0.0.1 (custodian and node started here, a wallet, a session and a workspace made with the
# client), timed as a whole process: staging branch, the streamed PUT and the merge. Beside it,
# on the same file: the in-process bulk loader (zinq-bulk-load into a fresh packfile store) and
# `curl --data-binary` PUT to the graph-store endpoint of a Virtuoso instance of its own
# (127.0.0.1 only), when virtuoso-t is installed. Printed: seconds, quads/s, MB/s and the
# client's peak RSS; then our quads/s over the bulk loader's (goal >= 0.7) and over curl's
# (goal >= 1).
# Usage: upload_compare.sh BENCH_BUILD_DIR   (UPLOAD_UNIVERSITIES, default "1 10")
set -euo pipefail
build_dir=$(realpath "${1:-build-bench}")
here=$(cd "$(dirname "$0")" && pwd)
zinq=$build_dir/components/zinq-cli/zinq
host=$build_dir/components/zinq-host/zinq-host
custodian=$(find "$build_dir/components/zinq-zivurerav" -maxdepth 3 -type f -name zinq-zivurerav -perm -u+x | head -1)
bulk=$build_dir/components/zinq-packfile-client/zinq-bulk-load
generator=$build_dir/components/zinq-test-data/zinq-test-data-bench
for b in "$zinq" "$host" "$custodian" "$bulk" "$generator"; do
  [ -n "$b" ] && [ -x "$b" ] || { echo "upload_compare.sh: ${b:-zinq-zivurerav} not built; skipping"; exit 0; }
done
universities=${UPLOAD_UNIVERSITIES:-1 10}
PY=/usr/bin/python3

work=$(mktemp -d)
pids=()
virtuoso_pid=""
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$virtuoso_pid" ]; then kill "$virtuoso_pid" 2>/dev/null || true; wait "$virtuoso_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../../../scripts/virtuoso.sh
source "$here/../../../scripts/virtuoso.sh"

for v in ZINQ_CONFIG_DIR XDG_CONFIG_HOME XDG_DATA_HOME ZINQ_NODE_SECRET ZINQ_NODE_ID ZINQ_NODE_NAME \
         ZINQ_NODE ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR ZINQ_QUIC_PORT ZINQ_ZIVURERAV_ENDPOINT \
         ZINQ_WALLET ZINQ_SEED_PHRASE ZINQ_WORKSPACE ZINQ_TICKET ZINQ_LOG; do unset "$v"; done
export HOME=$work/home XDG_RUNTIME_DIR=$work/run ZINQ_DATA_DIR=$work/data ZINQ_ZIVURERAV_DATA_DIR=$work/zdata
mkdir -p "$HOME" "$work/client" "$work/logs" && mkdir -m 700 "$XDG_RUNTIME_DIR"
cd "$work/client"

wait_for() {  # FILE TEXT PID
  local i
  for ((i = 0; i < 600; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF -- "$2" "$1" 2>/dev/null
}
zport=$(free_port)
"$custodian" init --quic-port "$zport" >"$work/logs/zinit" 2>&1
"$custodian" serve --quic-port "$zport" --bind-addr 127.0.0.1 >"$work/logs/zserve" 2>&1 &
pids+=($!)
wait_for "$work/logs/zserve" "zivurerav ready" "${pids[-1]}" || { echo "custodian did not start"; exit 1; }
hport=$(free_port)
"$host" init --port "$hport" >"$work/logs/hinit" 2>&1
"$host" serve --host 127.0.0.1 >"$work/logs/hserve.out" 2>"$work/logs/hserve" &
pids+=($!)
wait_for "$work/logs/hserve" "node daemon started" "${pids[-1]}" || { echo "node did not start"; exit 1; }
"$zinq" wallet create >/dev/null 2>"$work/logs/wallet" || { echo "wallet create failed: $(cat "$work/logs/wallet")"; exit 0; }
"$zinq" session create >/dev/null 2>"$work/logs/session" || { echo "session create failed: $(cat "$work/logs/session")"; exit 0; }

rate() { LC_ALL=C awk -v n="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.0f", n / s; else print "N/A" }'; }
mbps() { LC_ALL=C awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", b / 1048576 / s; else print "N/A" }'; }
ratio() { LC_ALL=C awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a != "N/A" && b != "N/A") printf "%.2f", a / b; else print "N/A" }'; }

have_virtuoso=0
if command -v virtuoso-t >/dev/null && command -v isql-vt >/dev/null && command -v curl >/dev/null; then
  have_virtuoso=1
fi

for n in $universities; do
  doc=$work/lubm-$n.nt
  "$generator" --generate "$doc" "$n" >/dev/null
  bytes=$(stat -c %s "$doc")
  echo "== LUBM $n university(ies), seed 0: $(wc -l <"$doc") lines, $bytes bytes"
  printf '%-34s %10s %12s %8s %14s\n' engine seconds quads/s MB/s "peak RSS MiB"

  "$zinq" workspace create --name "bench-$n" >/dev/null 2>"$work/logs/ws-$n"
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/rss-$n" "$zinq" upload "$doc" --workspace "bench-$n" --json >"$work/up-$n.json" 2>"$work/up-$n.err" \
    || { echo "zinq upload failed: $(tail -1 "$work/up-$n.err") ($(jq -r 'select(.event == "file_error") | .error' "$work/up-$n.json"))"; continue; }
  end=$(date +%s.%N)
  up_s=$(LC_ALL=C awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  quads=$(jq -r 'select(.event == "complete") | .total_quads' "$work/up-$n.json")
  up_rss=$(LC_ALL=C awk '{ printf "%.1f", $1 / 1024 }' "$work/rss-$n")
  up_rate=$(rate "$quads" "$up_s")
  printf '%-34s %10s %12s %8s %14s\n' "zinq upload (QUIC, node)" "$up_s" "$up_rate" "$(mbps "$bytes" "$up_s")" "$up_rss"

  rm -rf "$work/pack-$n"
  read -r bl_s bl_triples _ bl_rss _ < <("$bulk" "$doc" packfile "$work/pack-$n")
  bl_rate=$(rate "$bl_triples" "$bl_s")
  printf '%-34s %10s %12s %8s %14s\n' "zinq-bulk-load (in process)" "$bl_s" "$bl_rate" "$(mbps "$bytes" "$bl_s")" "$bl_rss"

  curl_rate=N/A
  if [ "$have_virtuoso" = 1 ] && start_virtuoso "$work/virtuoso-$n" >/dev/null; then
    base=${virtuoso_endpoint%/sparql}
    curl_s=$(curl -s -o "$work/curl-$n.out" -w '%{time_total}' --digest -u "dba:$virtuoso_password" -X PUT \
      -H 'Content-Type: text/turtle' --data-binary "@$doc" "$base/sparql-graph-crud-auth?graph-uri=urn:zinq:bench:up")
    stored=$(curl -s -H 'Accept: text/csv' --data-urlencode \
      'query=SELECT (COUNT(*) AS ?n) WHERE { GRAPH <urn:zinq:bench:up> { ?s ?p ?o } }' "$virtuoso_endpoint" | tail -1)
    curl_rate=$(rate "$stored" "$curl_s")
    printf '%-34s %10s %12s %8s %14s\n' "curl PUT to Virtuoso ($stored)" "$curl_s" "$curl_rate" "$(mbps "$bytes" "$curl_s")" "—"
    stop_virtuoso
  fi
  echo "upload / bulk loader: $(ratio "$up_rate" "$bl_rate") (goal >= 0.7);  upload / curl: $(ratio "$up_rate" "$curl_rate") (goal >= 1)"
  echo "(the upload's time is the whole client process: connect, staging branch, PUT and merge; quads as the node reported them: $quads)"
done
