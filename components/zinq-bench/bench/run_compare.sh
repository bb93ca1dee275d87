#!/usr/bin/env bash
# The benchmark runner's own figures beside the in-process driver's on the same data: a
# custodian and a node of the bench build on 127.0.0.1 (temporary HOME, wallet, session,
# workspace), then `zinq bench run` over QUIC at LUBM_RUN_UNIVERSITIES (1): one loading run and
# LUBM_RUN_REPEATS (5) `--skip-ingest` runs for per-query medians; beside them the zinq-test-data
# driver (`execute_query` in process, in-memory store, the generated data plus its entailed
# types), the row counts that the generator's test checks, and roqet's on the same closure (for
# the queries it ends within LUBM_ROQET_TIMEOUT, 30 s). Rows that differ are flagged. The
# driver's queries run without their reasoning directive over the closure; beside them, the
# driver's times for the directive's queries rewritten over the asserted data, as the node
# runs them.
# With LUBM_RUN_BASE_ZINQ set to another build's zinq, each `--skip-ingest` run of this build is
# paired with one of that zinq against the same node and data (this build first in the odd
# pairs, the other in the even ones, so that neither always meets the node as the second), and
# its medians are shown beside; a base that is not there or cannot run ends the script.
# Usage: run_compare.sh BENCH_BUILD_DIR
set -uo pipefail
build_dir=$(realpath "${1:-build-bench}")
here=$(cd "$(dirname "$0")" && pwd)
zinq=$build_dir/components/zinq-cli/zinq
host=$build_dir/components/zinq-host/zinq-host
custodian=$build_dir/components/zinq-zivurerav/zinq-zivurerav
driver=$build_dir/components/zinq-test-data/zinq-test-data-bench
fail() { echo "run_compare.sh: $*" >&2; exit 1; }
for b in "$zinq" "$host" "$custodian" "$driver"; do
  [ -x "$b" ] || { echo "run_compare.sh: $b not built; skipped"; exit 0; }
done
# A base asked for by name is part of the comparison: one that is missing is an error, not a
# skip. Its path is made absolute here, before the script moves into its temporary one.
base_zinq=
if [ -n "${LUBM_RUN_BASE_ZINQ:-}" ]; then
  base_zinq=$(realpath -e -- "$LUBM_RUN_BASE_ZINQ") || fail "no base zinq at $LUBM_RUN_BASE_ZINQ"
  { [ -f "$base_zinq" ] && [ -x "$base_zinq" ]; } || fail "base zinq $base_zinq is not executable"
fi
n=${LUBM_RUN_UNIVERSITIES:-1}
repeats=${LUBM_RUN_REPEATS:-5}
expected=$here/../../zinq-test-data/tests/data/lubm_seed0_one_university_rows.tsv
PY=/usr/bin/python3

tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

unset ZINQ_CONFIG_DIR XDG_CONFIG_HOME XDG_DATA_HOME ZINQ_DATA_DIR ZINQ_NODE_SECRET ZINQ_NODE_ID \
      ZINQ_NODE_NAME ZINQ_NODE ZINQ_AGE_IDENTITY_FILE ZINQ_SERVICE ZINQ_LOG_DIR ZINQ_QUIC_PORT \
      ZINQ_ZIVURERAV_ENDPOINT ZINQ_ZIVURERAV_DATA_DIR ZINQ_REGION ZINQ_LOG ZINQ_WALLET \
      ZINQ_SEED_PHRASE ZINQ_WORKSPACE ZINQ_TICKET
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run ZINQ_DATA_DIR=$tmp/data
export ZINQ_ZIVURERAV_DATA_DIR=$tmp/zdata
mkdir -p "$HOME" "$tmp/work" "$tmp/logs" && mkdir -m 700 "$XDG_RUNTIME_DIR" && cd "$tmp/work" || exit 1

free_port() {
  "$PY" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {  # wait_for FILE TEXT PID
  local i
  for ((i = 0; i < 600; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF -- "$2" "$1" 2>/dev/null
}

zport=$(free_port)
"$custodian" init --quic-port "$zport" >"$tmp/logs/zinit.out" 2>&1 || fail "custodian init"
"$custodian" serve --quic-port "$zport" --bind-addr 127.0.0.1 >"$tmp/logs/zserve.log" 2>&1 &
pids+=($!)
wait_for "$tmp/logs/zserve.log" "zivurerav ready" "${pids[-1]}" || fail "custodian not ready"
hport=$(free_port)
"$host" init --port "$hport" >"$tmp/logs/hinit.out" 2>&1 || fail "node init"
"$host" serve --host 127.0.0.1 >"$tmp/logs/hserve.out" 2>"$tmp/logs/hserve.log" &
pids+=($!)
wait_for "$tmp/logs/hserve.log" "node daemon started" "${pids[-1]}" || fail "node not serving"
for cmd in "wallet create" "session create" "workspace create --name bench"; do
  # shellcheck disable=SC2086
  "$zinq" $cmd >"$tmp/logs/setup.out" 2>&1 || fail "zinq $cmd: $(cat "$tmp/logs/setup.out")"
done
ticket=$("$PY" - "$tmp/logs/hinit.out" "$hport" <<'TICKET'
import json, re, sys
did = re.search(r"did:key:z([1-9A-HJ-NP-Za-km-z]+)", open(sys.argv[1]).read()).group(1)
alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
n = 0
for c in did:
    n = n * 58 + alphabet.index(c)
raw = n.to_bytes(34, "big")
print(json.dumps({"id": raw[2:].hex(), "addrs": [{"Ip": "127.0.0.1:%s" % sys.argv[2]}]}))
TICKET
) || fail "no node key in init's output"

run=("$zinq" bench run --ticket "$ticket" --workspace bench --universities "$n")
"${run[@]}" >"$tmp/logs/load.out" 2>"$tmp/logs/load.err" || fail "loading run: $(tail -5 "$tmp/logs/load.err")"
this_run() {
  "${run[@]}" --skip-ingest --markdown >"$tmp/logs/run$1.md" 2>"$tmp/logs/run$1.err" ||
    fail "run $1: $(tail -5 "$tmp/logs/run$1.err")"
}
base_run() {
  "$base_zinq" "${run[@]:1}" --skip-ingest --markdown >"$tmp/logs/base$1.md" \
    2>"$tmp/logs/base$1.err" || fail "base run $1: $(tail -5 "$tmp/logs/base$1.err")"
}
for ((i = 1; i <= repeats; i++)); do
  if [ -z "$base_zinq" ]; then
    this_run "$i"
  elif ((i % 2 == 1)); then
    this_run "$i" && base_run "$i"
  else
    base_run "$i" && this_run "$i"
  fi
done

plain=$tmp/lubm$n.nt
doc=$tmp/lubm$n-closure.nt
"$driver" --generate "$plain" "$n" >/dev/null
cp "$plain" "$doc"
awk -f "$here/../../zinq-test-data/bench/rdfs_closure.awk" "$plain" "$plain" >>"$doc"
"$driver" --run "$doc" memory 2 "$repeats" >"$tmp/driver.txt"
# The queries with the reasoning directive as the node runs them: rewritten over the asserted
# data, in process (the driver's own figures are those of the closure without the directive).
# A failed run keeps the figures it printed before it failed, and the report says it failed.
: >"$tmp/reason.note"
"$driver" --reason "$plain" "$doc" 2 "$repeats" >"$tmp/reason.txt" 2>"$tmp/logs/reason.err" ||
  echo "the driver's --reason run failed: $(tail -3 "$tmp/logs/reason.err")" >"$tmp/reason.note"
# roqet's rows on the same closure, for the queries it ends within its time-out.
: >"$tmp/roqet.txt"
if command -v roqet >/dev/null; then
  mkdir -p "$tmp/queries"
  "$driver" --queries "$tmp/queries"
  for q in "$tmp"/queries/Q*.rq; do
    rows=$(timeout "${LUBM_ROQET_TIMEOUT:-30}" roqet -q -i sparql -r csv -D "$doc" "$q" | wc -l) &&
      echo "$(basename "$q" .rq) $((rows > 0 ? rows - 1 : 0))" >>"$tmp/roqet.txt"
  done
fi

echo "== zinq bench run over QUIC ($n universit$([ "$n" = 1 ] && echo y || echo ies), seed 0)" \
     "beside the in-process driver on the same data; $repeats runs, medians"
"$PY" - "$tmp/logs/load.err" "$tmp/driver.txt" "$expected" "$n" "$tmp/roqet.txt" \
  "$tmp/reason.txt" "$tmp/reason.note" "$tmp"/logs/run*.md -- "$tmp"/logs/base*.md <<'REPORT'
import re, statistics, sys
load_err, driver, expected, n, roqet_file, reason_file, reason_note = sys.argv[1:8]
runs = sys.argv[8:sys.argv.index("--")]
base_runs = [p for p in sys.argv[sys.argv.index("--") + 1:] if not p.endswith("*.md")]
roqet = dict((l.split()[0], int(l.split()[1])) for l in open(roqet_file) if l.strip())
rewritten = dict((f[1], (float(f[2]), int(f[3]))) for f in map(str.split, open(reason_file))
                 if len(f) > 3 and f[0] == "reason")
text = open(load_err).read()
triples = int(re.search(r"^    Triples:\s+(\d+)$", text, re.M).group(1))
total = re.search(r"^    Total:\s+(\S+?)(ms|s|µs|ns) ", text, re.M)
scale = {"s": 1.0, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}[total.group(2)]
load_s = float(total.group(1)) * scale
d_load, d_rows, d_med = None, {}, {}
for line in open(driver):
    f = line.split()
    if f and f[0] == "load":
        d_load = (float(f[1]), int(f[2]))
    elif f and f[0] == "query" and f[2] != "timeout":
        d_med[f[1]] = float(f[2]); d_rows[f[1]] = int(f[3])
want = {}
if n == "1":
    for line in open(expected):
        if line.strip() and not line.startswith("#"):
            k, v = line.split("\t"); want[k] = int(v)
def read_runs(paths):
    times, rows = {}, {}
    for path in paths:
        for m in re.finditer(r"^\| (Q\d+) \| (\S+) \| ([\d.]+)s \|$", open(path).read(), re.M):
            times.setdefault(m.group(1), []).append(float(m.group(3)))
            rows.setdefault(m.group(1), set()).add(m.group(2))
    return times, rows
times, rows = read_runs(runs)
base_times, base_rows = read_runs(base_runs)
print("load: runner %d triples in %.3f s = %.0f triples/s (generation, QUIC and the node's load;"
      " the node's answer ends it)" % (triples, load_s, triples / load_s))
if d_load:
    print("      driver %d quads in %.3f s = %.0f quads/s (bulk loader, in process, closure"
          " included); runner rate / driver rate = %.2f" % (d_load[1], d_load[0],
          d_load[1] / d_load[0], (triples / load_s) / (d_load[1] / d_load[0])))
print("%-5s %12s %8s %12s %8s %8s %12s%s  %s" % ("query", "runner ms", "rows", "driver ms",
      "rows", "ratio", "rewritten ms", " %12s %8s" % ("base ms", "base/rn") if base_runs else "",
      "flags"))
for q in sorted(times, key=lambda s: int(s[1:])):
    med = statistics.median(times[q]) * 1000
    r = "/".join(sorted(rows[q]))
    flags = []
    if len(rows[q]) > 1: flags.append("rows vary between runs")
    if q in want and r != str(want[q]): flags.append("evaluator says %d" % want[q])
    if q in d_rows and r != str(d_rows[q]): flags.append("driver says %d" % d_rows[q])
    if q in roqet and r != str(roqet[q]): flags.append("roqet says %d" % roqet[q])
    dm = d_med.get(q)
    ratio = "%.2f" % (med / (dm * 1000)) if dm else "-"
    base = ""
    if base_runs and q in base_times:
        bm = statistics.median(base_times[q]) * 1000
        base = " %12.2f %8s" % (bm, "%.2f" % (bm / med) if med else "-")
        if base_rows[q] != rows[q]: flags.append("base says %s" % "/".join(sorted(base_rows[q])))
    rw = "-"
    if q in rewritten:
        rw = "%.2f" % (rewritten[q][0] * 1000)
        if r != str(rewritten[q][1]): flags.append("rewritten says %d" % rewritten[q][1])
    print("%-5s %12.2f %8s %12s %8s %8s %12s%s  %s" % (q, med, r,
          "%.2f" % (dm * 1000) if dm else "-", d_rows.get(q, "-"), ratio, rw, base,
          "; ".join(flags)))
note = open(reason_note).read().strip()
if note:
    print("rewritten: " + note)
elif not rewritten:
    print("rewritten: the driver's --reason run gave no figures")
if roqet:
    agreed = sum(1 for q in roqet if q in rows and rows[q] == {str(roqet[q])})
    print("roqet ended %d of the queries within its time-out; the runner's rows equal its rows"
          " on %d of them" % (len(roqet), agreed))
else:
    print("roqet: not installed (rasqal-utils) or no query ended within its time-out")
print("(runner times include the QUIC round trip, the node's statement pipeline and moving every"
      " row to the client; its times have millisecond resolution. The driver runs the texts"
      " without their reasoning directive over the closure; \"rewritten\" is the driver running"
      " them with it over the asserted data, as the node does)")
REPORT
