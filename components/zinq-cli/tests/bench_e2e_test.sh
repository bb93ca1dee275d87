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

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=road_start.sh
. "$here/road_start.sh"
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
