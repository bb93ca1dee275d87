#!/usr/bin/env bash
# The SPARQL service on one generated LUBM university plus its entailed rdf:type lines (QUIC
# loopback, one process): an ASK and the fourteen LUBM queries as round trips beside
# execute_query on the same state, and INSERT DATA in 10,000-triple batches beside the
# in-process update; both beside Virtuoso's HTTP endpoint on the same data when virtuoso-t is
# installed (its own instance in a temporary directory, 127.0.0.1 only, stopped by its pid; the
# same batches posted as SPARQL updates by its "SPARQL" user, granted SPARQL_UPDATE for this).
# Goals: round trip <= 1.15x in-process where in-process takes 5 ms or more; ASK and Q1 at or
# below Virtuoso's time; inserts >= 0.7x the in-process rate and >= 1x Virtuoso's.
#
# Usage: statement_compare.sh BENCH_BUILD_DIR. Settings (environment): STATEMENT_WARMUPS (2)
# and STATEMENT_RUNS (20) per Virtuoso query.
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-network/zinq-network-statement-bench"
if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
warmups=${STATEMENT_WARMUPS:-2}
runs=${STATEMENT_RUNS:-20}

work=$(mktemp -d)
virtuoso_pid=""
cleanup() {
  if [ -n "$virtuoso_pid" ]; then kill "$virtuoso_pid" 2> /dev/null || true; wait "$virtuoso_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../../../scripts/virtuoso.sh
source "$(dirname "$0")/../../../scripts/virtuoso.sh"

"$ours" --write-data "$work/data.nt"
mkdir -p "$work/queries"
"$ours" --write-queries "$work/queries"
query_files=("$work/queries/ASK.rq")
for n in $(seq 1 14); do query_files+=("$work/queries/Q$n.rq"); done

ZINQ_STATEMENT_BENCH_DATA="$work/data.nt" "$ours" --benchmark_format=json > "$work/ours.json"

virtuoso_statements "$work/virtuoso" "$work/data.nt" "$warmups" "$runs" "$work/virtuoso.txt" "${query_files[@]}"

/usr/bin/python3 - "$work/ours.json" "$work/virtuoso.txt" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
by = {}
for b in data['benchmarks']:
    if b.get('error_occurred'):
        print(f"{b['name']}: ERROR {b.get('error_message', '')}")
        continue
    by[b['name']] = b
def ms(b):
    scale = {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[b.get('time_unit', 'ns')]
    return b['real_time'] * scale
theirs, insert = {}, None
for line in open(sys.argv[2]):
    f = line.split()
    if f[0] == 'query': theirs[f[1]] = (float(f[2]) * 1000, int(f[3]))
    if f[0] == 'insert': insert = (float(f[1]), int(f[2]), f[3], f[4])
names = ['ASK'] + [f'Q{n}' for n in range(1, 15)]
print(f"{'query':6} {'service ms':>11} {'in-process ms':>14} {'ratio':>7} {'goal':>9} {'+table ms':>10} {'+wire ms':>9} {'server ms':>10} {'frames ms':>10} {'decode ms':>10} {'virtuoso ms':>12} {'ours/virt':>10} {'goal':>7}  rows (ours, virtuoso)")
for i, name in enumerate(names):
    s = by.get(f'BM_ServiceQuery/{i}/real_time'); p = by.get(f'BM_InProcessQuery/{i}/real_time')
    if not s or not p:
        print(f"{name:6} missing"); continue
    ratio = ms(s) / ms(p)
    goal = ('<=1.15 ' + ('met' if ratio <= 1.15 else 'MISSED')) if ms(p) >= 5 else '-'
    t = by.get(f'BM_InProcessQueryAsTable/{i}/real_time')
    tt = f"{ms(t):10.2f}" if t else f"{'-':>10}"
    e = by.get(f'BM_InProcessQueryEncoded/{i}/real_time')
    tt += f" {ms(e):9.2f}" if e else f" {'-':>9}"
    for bench in ('BM_InProcessServerSide', 'BM_RecordedFrames', 'BM_DecodeRecordedFrames'):
        x = by.get(f'{bench}/{i}/real_time')
        tt += f" {ms(x):10.2f}" if x else f" {'-':>10}"
    v = theirs.get(name)
    vt = f"{v[0]:12.2f}" if v else f"{'-':>12}"
    vr = f"{ms(s) / v[0]:10.2f}" if v else f"{'-':>10}"
    vg = ('met' if ms(s) <= v[0] else 'MISSED') if v and name in ('ASK', 'Q1') else '-'
    rows = int(s.get('rows', 0))
    flag = '' if not v or v[1] == rows or name == 'ASK' else '  ROWS DIFFER'
    print(f"{name:6} {ms(s):11.2f} {ms(p):14.2f} {ratio:7.2f} {goal:>9} {tt} {vt} {vr} {vg:>7}  {rows}, {v[1] if v else '-'}{flag}")
s = by.get('BM_ServiceInsert/iterations:3/real_time'); p = by.get('BM_InProcessInsert/iterations:3/real_time')
if s and p:
    rs, rp = s['items_per_second'], p['items_per_second']
    print(f"\nINSERT DATA, {int(s.get('batches', 0))} batches of 10,000 triples into an empty workspace:")
    print(f"  service {rs:,.0f} triples/s   in-process execute_sparql_update {rp:,.0f} triples/s   ratio {rs / rp:.2f} (goal >= 0.7: {'met' if rs / rp >= 0.7 else 'MISSED'})")
    if insert:
        rv = insert[1] / insert[0]
        print(f"  virtuoso over HTTP, batches of {insert[3]} triples: {rv:,.0f} triples/s ({insert[1]} sent, {insert[2]} stored)   ours / virtuoso {rs / rv:.2f} (goal >= 1: {'met' if rs >= rv else 'MISSED'})")
print("\n+table: execute_query and then its rows as text (query_result_table), the step from stored"
      "\nids to terms that every answer of the service takes and execute_query leaves out."
      "\n+wire: execute_query and then its rows in the service's wire form (encode_native_rows and"
      "\nthe frame plan), what the server computes before its first frame."
      "\nserver: the text parsed, the pipeline as the handler runs it, the answer prepared and"
      "\nits frames built as the write builds them (frames of up to 64 KiB of rows copied into"
      "\none piece, larger ones left as head, rows in place and tail), on one thread: all the"
      "\nserver computes for the request."
      "\nframes: the answer's frames, recorded beforehand, as a round trip through a handler that"
      "\nonly writes them (the same connection setup and client): the transport and the client."
      "\ndecode: the client decoding those frames into result batches, alone.")
print("\nNot the same work: ours sends the native CBOR result batches over QUIC (one stream per"
      "\nrequest, every frame read); Virtuoso's are CSV over HTTP/1.1, one curl process per query"
      "\n(curl's own time_total, its start-up excluded). Ours updates an in-memory store; Virtuoso"
      "\nwrites its database files.")
PY
