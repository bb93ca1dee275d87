#!/usr/bin/env bash
# `zinq bench run --target http` as a user runs it, against a python3 stand-in for the HTTP
# server in front of a node (127.0.0.1): the load's PUT (its body is exactly what `bench
# generate` writes for the same options, its Content-Type, the graph percent-encoded after
# "?graph=", the workspace header), a refused load (status 1 with the answer's status and
# body), the stop for want of a workspace before anything is sent, `--skip-ingest`, and with
# `--markdown` standard output holding the report alone.
# Usage: bench_http_program_test.sh <zinq> <stub server .py>
set -u
[ $# -eq 2 ] || { echo "usage: $0 <zinq> <stub.py>" >&2; exit 2; }
zinq=$(realpath "$1")
stub=$(realpath "$2")
PY=/usr/bin/python3
tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

unset ZINQ_WORKSPACE ZINQ_TICKET ZINQ_DATA_DIR XDG_DATA_HOME
export HOME=$tmp/home
mkdir -p "$HOME" "$tmp/work" && cd "$tmp/work" || exit 1
ws=urn:zinq:workspace:3b9e2c41-7d5a-4e8f-a1b2-c3d4e5f60718

start_stub() {  # start_stub NAME [STATUS BODY]: a stub recording into $tmp/NAME; sets $url
  mkdir -p "$tmp/$1"
  "$PY" "$stub" "$tmp/$1" "${@:2}" >"$tmp/$1.port" &
  pids+=($!)
  local i
  for ((i = 0; i < 100; i++)); do [ -s "$tmp/$1.port" ] && break; sleep 0.05; done
  url="http://127.0.0.1:$(cat "$tmp/$1.port")"
}

"$zinq" bench generate --universities 1 --seed 3 --output "$tmp/expected.nt" 2>/dev/null ||
  fail "bench generate"

# The load and the queries, with the Markdown report.
start_stub ok
"$zinq" bench run --target http --url "$url" --universities 1 --seed 3 --workspace "$ws" \
  --graph 'urn:x:a b/c?d' --markdown >"$tmp/ok.out" 2>"$tmp/ok.err"
status=$?
[ $status -eq 0 ] || fail "load run status $status: $(tail -5 "$tmp/ok.err")"
cmp -s "$tmp/ok/put.body" "$tmp/expected.nt" || fail "the PUT body is not the generated document"
"$PY" - "$tmp/ok/put.json" "$ws" <<'CHECK' || fail "the PUT request: $(cat "$tmp/ok/put.json")"
import json, sys, urllib.parse
put = json.load(open(sys.argv[1]))
path, _, query = put["path"].partition("?")
assert path == "/graph-store", path
assert query == "graph=urn%3Ax%3Aa%20b%2Fc%3Fd", query
assert urllib.parse.parse_qs(query)["graph"] == ["urn:x:a b/c?d"], query
assert put["headers"]["Content-Type"] == "application/n-triples", put
assert put["headers"]["x-zinq-workspace"] == sys.argv[2], put
CHECK
lines=$(wc -l <"$tmp/expected.nt")
grep -qx "    Triples:       $lines" "$tmp/ok.err" || fail "ingest figures: $(grep -A3 Ingest "$tmp/ok.err")"
[ "$(grep -c '^    3 rows in ' "$tmp/ok.err")" -eq 14 ] || fail "query lines: $(cat "$tmp/ok.err")"
head -1 "$tmp/ok.out" | grep -qx '# LUBM End-to-End Benchmark' || fail "stdout: $(head -3 "$tmp/ok.out")"
grep -qE '^(  Ingest \(|  ── |    Target: |    [0-9]+ rows in |LUBM End-to-End Benchmark$)' "$tmp/ok.out" &&
  fail "progress on stdout: $(head -20 "$tmp/ok.out")"
grep -qx '| Q14 | 3 | [0-9.]*s |' "$tmp/ok.out" || fail "report rows: $(tail -20 "$tmp/ok.out")"
grep -qx "| Triples    | $("$PY" -c "print(f'{$lines:,}')") |" "$tmp/ok.out" ||
  fail "report ingestion: $(grep -A4 '^## Ingestion' "$tmp/ok.out")"
# The queries carry the reasoning and workspace headers (explain without Accept).
"$PY" - "$tmp/ok/posts.jsonl" "$ws" <<'CHECK' || fail "the query requests"
import json, sys
posts = [json.loads(l) for l in open(sys.argv[1])]
assert len(posts) == 28, len(posts)
for explain, query in zip(posts[0::2], posts[1::2]):
    assert "Accept" not in explain["headers"] and explain["body"].count("EXPLAIN ") == 1, explain
    assert query["headers"]["Accept"] == "application/sparql-results+json", query
    assert explain["body"].replace("EXPLAIN ", "", 1) == query["body"], (explain, query)
    for p in (explain, query):
        assert p["headers"]["x-zinq-reasoning"] == "rdfs", p
        assert p["headers"]["x-zinq-workspace"] == sys.argv[2], p
        assert p["headers"]["Content-Type"] == "application/sparql-query", p
CHECK

# A refused load ends the run with status 1 and the answer's status and body.
start_stub refused 404 'no such graph store'
"$zinq" bench run --target http --url "$url" --universities 1 --workspace "$ws" \
  >"$tmp/refused.out" 2>"$tmp/refused.err"
status=$?
[ $status -eq 1 ] || fail "refused load status $status"
grep -qx '    FAILED (404 Not Found): no such graph store' "$tmp/refused.err" ||
  fail "refused load: $(tail -3 "$tmp/refused.err")"
[ -s "$tmp/refused.out" ] && fail "stdout after a refused load: $(cat "$tmp/refused.out")"
grep -q 'rows in' "$tmp/refused.err" && fail "queries ran after a refused load"

# Without a workspace the run stops before sending anything.
start_stub nows
"$zinq" bench run --target http --url "$url" --universities 1 >"$tmp/nows.out" 2>"$tmp/nows.err"
status=$?
[ $status -eq 1 ] || fail "no-workspace status $status"
[ "$(tail -1 "$tmp/nows.err")" = 'no workspace specified; use `--workspace <urn>` or `zinq workspace use <urn>`' ] ||
  fail "no-workspace text: $(tail -2 "$tmp/nows.err")"
[ -e "$tmp/nows/put.json" ] || [ -e "$tmp/nows/posts.jsonl" ] && fail "requests without a workspace"

# --skip-ingest: no PUT, the banner says so, the queries run; the active workspace is taken.
start_stub skip
ZINQ_WORKSPACE=$ws "$zinq" bench run --target http --url "$url" --skip-ingest \
  >"$tmp/skip.out" 2>"$tmp/skip.err"
status=$?
[ $status -eq 0 ] || fail "skip-ingest status $status: $(tail -3 "$tmp/skip.err")"
grep -qx '    Ingest:        SKIPPED' "$tmp/skip.err" || fail "banner: $(head -14 "$tmp/skip.err")"
grep -qx '    Graph IRI:     urn:zinq:bench:lubm-1m' "$tmp/skip.err" || fail "default graph"
[ -e "$tmp/skip/put.json" ] && fail "a PUT with --skip-ingest"
[ "$(grep -c '^    3 rows in ' "$tmp/skip.err")" -eq 14 ] || fail "skip-ingest queries"
[ -s "$tmp/skip.out" ] && fail "stdout without --markdown: $(cat "$tmp/skip.out")"
# lubm-star: built first (its two lines before the load's figures), then streamed as Turtle.
start_stub star
"$zinq" bench run --target http --url "$url" --dataset lubm-star --universities 1 \
  --workspace "$ws" >"$tmp/star.out" 2>"$tmp/star.err"
status=$?
[ $status -eq 0 ] || fail "star status $status: $(tail -3 "$tmp/star.err")"
"$PY" - "$tmp/star.err" "$tmp/star/put.json" "$tmp/star/put.body" <<'CHECK' || fail "star load"
import json, re, sys
err = open(sys.argv[1]).read()
put = json.load(open(sys.argv[2]))
body = open(sys.argv[3], "rb").read()
assert put["headers"]["Content-Type"] == "text/turtle", put
generating = err.index("    Generating LUBM-Star dataset in memory...\n")
generated = re.search(r"^    Generated (\d+) quads in \S+$", err, re.M)
figures = re.search(r"^    Triples:       (\d+)$", err, re.M)
assert generating < generated.start() < figures.start(), err
assert generated.group(1) == figures.group(1), err
assert b"<<" in body and len(body) > 1 << 20, len(body)
CHECK
[ "$(grep -c '^    3 rows in ' "$tmp/star.err")" -eq 5 ] || fail "star queries: $(cat "$tmp/star.err")"

# Cypher: POST /cypher with Accept but no Content-Type, no explain, the text unchanged.
start_stub cypher
"$zinq" bench run --target http --url "$url/" --language cypher --skip-ingest --workspace "$ws" \
  >"$tmp/cypher.out" 2>"$tmp/cypher.err"
status=$?
[ $status -eq 0 ] || fail "cypher status $status: $(tail -3 "$tmp/cypher.err")"
[ "$(grep -c '^    3 rows in ' "$tmp/cypher.err")" -eq 14 ] || fail "cypher queries: $(cat "$tmp/cypher.err")"
grep -q 'EXPLAIN' "$tmp/cypher.err" && fail "a Cypher run explained"
"$PY" - "$tmp/cypher/posts.jsonl" <<'CHECK' || fail "the Cypher requests"
import json, sys
posts = [json.loads(l) for l in open(sys.argv[1])]
assert len(posts) == 14, len(posts)
for p in posts:
    assert p["path"] == "/cypher", p
    assert "Content-Type" not in p["headers"], p
    assert p["headers"]["Accept"] == "application/sparql-results+json", p
    assert p["body"].startswith("//"), p
CHECK
echo "bench http program: ok"
