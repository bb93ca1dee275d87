#!/usr/bin/env bash
# A node through its real processes, in one run: zinq-zivurerav (packfile custody, every block
# durable before its commit is acknowledged) and `zinq-host serve --host 127.0.0.1` under a
# temporary HOME, driven over QUIC by zinq-host-statement-client with the node's own key.
# Measured on one generated LUBM university plus its entailed rdf:type lines (the data and
# queries of zinq-network-statement-bench):
#   - the time from starting serve to "QUIC protocol handlers registered" (one hosted workspace);
#   - the data loaded as durable INSERT DATA in 10,000-triple batches, beside execute_sparql_update
#     in process (BM_InProcessInsert) and beside Virtuoso's INSERT DATA over HTTP;
#   - an ASK and the fourteen LUBM queries as round trips on one connection (median of RUNS),
#     beside execute_query in process on the same data (BM_InProcessQuery) and beside
#     Virtuoso's HTTP endpoint (its own instance in a temporary directory, 127.0.0.1 only,
#     stopped by its pid).
# Beside each round trip: the client's median time to the first frame (the node's parse, plan,
# execution and encoding, and the first frame's transfer) and from the last frame read to the
# stream's end (the end of the node's direction arriving after the answer); and the node's own
# median execution time of the query, from its log (the part of a round trip that is
# execute_query's work in process), and the rest of the round trip beside it: the request's way
# in, admission, the answer's encoding and transfer and the client's read of it.
# Goals: round trip <= 1.2x in-process where in-process takes 5 ms or more; ASK and Q1 at or
# below Virtuoso's time; durable inserts >= 1x Virtuoso's.
#
# Usage: serve_compare.sh BENCH_BUILD_DIR. Settings (environment): SERVE_WARMUPS (2) and
# SERVE_RUNS (20) per query, for ours and Virtuoso's alike; SERVE_INSERT_ONLY=1 measures the
# inserts alone (no query is timed, ours nor Virtuoso's); SERVE_VIRTUOSO=0 leaves Virtuoso out
# (the in-process goals alone); SERVE_NODE_LOG=FILE keeps the node's log there.
set -euo pipefail
build_dir=$(realpath "${1:-build-bench}")
host=$build_dir/components/zinq-host/zinq-host
zivurerav=$build_dir/components/zinq-zivurerav/zinq-zivurerav
client=$build_dir/components/zinq-host/zinq-host-statement-client
inproc=$build_dir/components/zinq-network/zinq-network-statement-bench
for exe in "$host" "$zivurerav" "$client" "$inproc"; do
  [ -x "$exe" ] || { echo "missing $exe (build with -DZINQ_BUILD_BENCH=ON)" >&2; exit 1; }
done
warmups=${SERVE_WARMUPS:-2}
runs=${SERVE_RUNS:-20}
insert_only=${SERVE_INSERT_ONLY:-0}
with_virtuoso=${SERVE_VIRTUOSO:-1}
PY=/usr/bin/python3

work=$(mktemp -d)
zpid="" hpid="" virtuoso_pid=""
cleanup() {
  for p in $hpid $zpid $virtuoso_pid; do kill "$p" 2> /dev/null || true; wait "$p" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../../../scripts/virtuoso.sh
source "$(dirname "$0")/../../../scripts/virtuoso.sh"

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME XDG_DATA_HOME ZINQ_NODE_SECRET ZINQ_NODE_ID ZINQ_NODE_NAME \
      ZINQ_NODE ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR ZINQ_QUIC_PORT \
      ZINQ_ZIVURERAV_ENDPOINT ZINQ_LOG ZINQ_WAKE_ENDPOINT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run ZINQ_DATA_DIR=$work/data ZINQ_ZIVURERAV_DATA_DIR=$work/zdata
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
udp_port() { "$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
elapsed() { LC_ALL=C awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }

"$inproc" --write-data "$work/data.nt"
mkdir -p "$work/queries"
"$inproc" --write-queries "$work/queries"
query_files=("$work/queries/ASK.rq")
for n in $(seq 1 14); do query_files+=("$work/queries/Q$n.rq"); done
inproc_filter='BM_InProcessQuery/|BM_InProcessInsert'
if [ "$insert_only" = 1 ]; then query_files=(); inproc_filter='BM_InProcessInsert'; fi

# The custodian, then the node.
zport=$(udp_port)
"$zivurerav" init --quic-port "$zport" --output json > "$work/zinit.out" 2> "$work/zinit.err"
"$zivurerav" serve --quic-port "$zport" --bind-addr 127.0.0.1 > "$work/zivurerav.log" 2>&1 &
zpid=$!
for _ in $(seq 200); do grep -q "zivurerav ready" "$work/zivurerav.log" && break; sleep 0.05; done
grep -q "zivurerav ready" "$work/zivurerav.log" || { echo "zinq-zivurerav did not get ready"; tail -5 "$work/zivurerav.log"; exit 1; }
hport=$(udp_port)
secret=$("$PY" -c 'import os; print(os.urandom(32).hex())')
ZINQ_NODE_SECRET=$secret "$host" init --output json --port "$hport" > "$work/init.out" 2> "$work/init.err"
(umask 077 && printf %s "$secret" > "$work/key")
mapfile -t keys < <("$PY" "$(dirname "$0")/../tests/data/node_keys.py" "$secret")
ws="urn:zinq:host:${keys[1]}"
ask() { "$client" --port "$hport" --key-file "$work/key" --workspace "$ws" "$@"; }

started=$(now)
"$host" serve --host 127.0.0.1 > "$work/serve.out" 2> "$work/serve.err" &
hpid=$!
registered=""
for _ in $(seq 3000); do
  if grep -q "QUIC protocol handlers registered" "$work/serve.err"; then registered=$(now); break; fi
  kill -0 "$hpid" 2> /dev/null || break
  sleep 0.01
done
[ -n "$registered" ] || { echo "serve did not register its handlers"; tail -5 "$work/serve.err"; exit 1; }

triples=$(grep -v '^#' "$work/data.nt" | grep -cv '^$')
load_start=$(now)
ask load "$work/data.nt" 10000 0 "$work/acks" > /dev/null
load_end=$(now)
echo "registered $(elapsed "$started" "$registered")" > "$work/ours.txt"
echo "insert $(elapsed "$load_start" "$load_end") $triples $(wc -l < "$work/acks")" >> "$work/ours.txt"
if [ "${#query_files[@]}" -gt 0 ]; then
  ask time "$warmups" "$runs" "${query_files[@]}" >> "$work/ours.txt"
fi
kill -s INT "$hpid"
wait "$hpid" && hpid="" || { echo "serve did not stop cleanly after SIGINT"; exit 1; }
[ -z "${SERVE_NODE_LOG:-}" ] || cp "$work/serve.err" "$SERVE_NODE_LOG"

ZINQ_STATEMENT_BENCH_DATA="$work/data.nt" "$inproc" --benchmark_format=json \
  --benchmark_filter="$inproc_filter" > "$work/inproc.json"

if [ "$with_virtuoso" = 1 ]; then
  virtuoso_statements "$work/virtuoso" "$work/data.nt" "$warmups" "$runs" "$work/virtuoso.txt" \
    ${query_files[@]+"${query_files[@]}"}
else
  : > "$work/virtuoso.txt"
fi

"$PY" - "$work/ours.txt" "$work/inproc.json" "$work/virtuoso.txt" "$work/serve.err" \
  "$warmups" "$runs" <<'PY'
import json, re, statistics, sys
def lines(path):
    return [l.split() for l in open(path) if l.strip()]
ours, theirs = {}, {}
registered = insert = vinsert = None
for f in lines(sys.argv[1]):
    if f[0] == 'registered': registered = float(f[1])
    if f[0] == 'insert': insert = (float(f[1]), int(f[2]), int(f[3]))
    if f[0] == 'query':
        ours[f[1]] = (float(f[2]) * 1000, int(f[3]), *[float(x) * 1000 for x in f[5:7]])
for f in lines(sys.argv[3]):
    if f[0] == 'query': theirs[f[1]] = (float(f[2]) * 1000, int(f[3]))
    if f[0] == 'insert': vinsert = (float(f[1]), int(f[2]), f[3], f[4])
by = {b['name']: b for b in json.load(open(sys.argv[2]))['benchmarks'] if not b.get('error_occurred')}
def ms(b):
    return b['real_time'] * {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[b.get('time_unit', 'ns')]
# The node's pipeline logs one line per query it runs, the timed queries' last (each query's
# warm-ups first); its execution is from the task's "executing" phase to that line: the read
# lease, translation, planning and evaluation, what execute_query does in process but parse.
def stamp(line):
    t = re.match(r'\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d\.\d+)Z', line)
    return (int(t.group(1)) * 60 + int(t.group(2))) * 60 + float(t.group(3)) if t else None
executing, executed = {}, []
for l in open(sys.argv[4], errors='replace'):
    l = re.sub(r'\x1b\[[0-9;]*m', '', l)
    m = re.search(r'task\.id=(\S+) task\.phase=executing', l)
    if m: executing[m.group(1)] = stamp(l)
    m = re.search(r'\{task\.id=([^}\s]+)\}.*query pipeline completed', l)
    if m and m.group(1) in executing and stamp(l) is not None:
        executed.append((stamp(l) - executing[m.group(1)]) * 1000)
warmups, runs = int(sys.argv[5]), int(sys.argv[6])
def node_execute_ms(i, count):
    per = warmups + runs
    timed = executed[len(executed) - per * count:] if len(executed) >= per * count else []
    mine = timed[i * per + warmups:(i + 1) * per]
    return statistics.median(mine) if mine else None
print(f"serve to \"QUIC protocol handlers registered\", one hosted workspace: {registered * 1000:.0f} ms")
names = ['ASK'] + [f'Q{n}' for n in range(1, 15)] if ours else []
if names: print(f"\n{'query':6} {'node ms':>9} {'1st frame':>9} {'end wait':>8} {'node exec':>9} {'rest':>6} {'in-process ms':>14} {'ratio':>7} {'goal':>11} {'virtuoso ms':>12} {'ours/virt':>10} {'goal':>7}  rows (ours, virtuoso)")
for i, name in enumerate(names):
    o, p = ours.get(name), by.get(f'BM_InProcessQuery/{i}/real_time')
    if not o or not p:
        print(f"{name:6} missing"); continue
    ratio = o[0] / ms(p)
    goal = ('<=1.2 ' + ('met' if ratio <= 1.2 else 'MISSED')) if ms(p) >= 5 else '-'
    v = theirs.get(name)
    vt = f"{v[0]:12.2f}" if v else f"{'-':>12}"
    vr = f"{o[0] / v[0]:10.2f}" if v else f"{'-':>10}"
    vg = ('met' if o[0] <= v[0] else 'MISSED') if v and name in ('ASK', 'Q1') else '-'
    flag = '' if not v or v[1] == o[1] or name == 'ASK' else '  ROWS DIFFER'
    first = f"{o[2]:9.2f} {o[3]:8.2f}" if len(o) > 3 else f"{'-':>9} {'-':>8}"
    ex = node_execute_ms(i, len(names))
    first += f" {ex:9.2f} {o[0] - ex:6.2f}" if ex is not None else f" {'-':>9} {'-':>6}"
    print(f"{name:6} {o[0]:9.2f} {first} {ms(p):14.2f} {ratio:7.2f} {goal:>11} {vt} {vr} {vg:>7}  {o[1]}, {v[1] if v else '-'}{flag}")
if insert:
    rate = insert[1] / insert[0]
    print(f"\nDurable INSERT DATA through the node, {insert[2]} batches of 10,000 triples: {rate:,.0f} triples/s ({insert[0]:.1f} s)")
    p = by.get('BM_InProcessInsert/iterations:3/real_time')
    if p:
        print(f"  in-process execute_sparql_update into memory: {p['items_per_second']:,.0f} triples/s (ratio {rate / p['items_per_second']:.2f})")
    if vinsert:
        rv = vinsert[1] / vinsert[0]
        print(f"  virtuoso over HTTP, batches of {vinsert[3]} triples: {rv:,.0f} triples/s ({vinsert[1]} sent, {vinsert[2]} stored)"
              f"   ours / virtuoso {rate / rv:.2f} (goal >= 1: {'met' if rate >= rv else 'MISSED'})")
print("\nOurs: native CBOR result batches over QUIC, every frame read and its rows decoded, one"
      "\nstream per query on one connection; in-process: execute_query on an in-memory store of the"
      "\nsame data. Virtuoso: CSV over HTTP/1.1, one curl process per query (curl's own time_total).")
PY
