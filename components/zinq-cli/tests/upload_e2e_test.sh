#!/usr/bin/env bash
# zinq upload end to end on one machine: the custodian and a node on 127.0.0.1 under a
# temporary HOME, a wallet, a session and a workspace made with the client, then a directory
# uploaded by the workspace's name: a Turtle file, an N-Triples file, a story (story.ttl, an
# impl file, a query) and a Turtle file with a syntax error. Each good file's quad count must
# equal rapper's count of it (the story's: of the document the client builds, counted by
# rapper as well), the bad one is a file_error, the rest is merged, the run fails with "some
# files failed to upload", and `zinq client query` counts the same quads per graph (the graph's
# own description left out) and gives back each graph as the file's triples (rdflib).
# Usage: upload_e2e_test.sh <zinq> <zinq-host> <zinq-zivurerav>
set -u
for b in "$@"; do [ -x "$b" ] || { echo "skipped: $b is not built"; exit 77; }; done
[ $# -eq 3 ] || { echo "usage: $0 <zinq> <zinq-host> <zinq-zivurerav>" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
zinq=$(realpath "$1")
host=$(realpath "$2")
custodian=$(realpath "$3")
PY=/usr/bin/python3
for tool in rapper jq "$PY"; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
"$PY" -c 'import rdflib' 2>/dev/null || { echo "skipped: python3-rdflib is missing"; exit 77; }

# shellcheck source=road_start.sh
. "$here/road_start.sh"
step workspace workspace create --name uploads || fail "workspace create: $(cat "$tmp/logs/workspace.err")"

# The files. The story's query ends in a quote and holds five in a row.
mkdir -p data/sub data/story/impl
cat >data/a.ttl <<'TTL'
@prefix ex: <http://example.org/> .
ex:alice ex:knows ex:bob , ex:carol ;
  ex:name "Alice" .
ex:bob ex:name "Bob"@en .
TTL
cat >data/sub/b.nt <<'NT'
<http://example.org/x> <http://example.org/p> "1"^^<http://www.w3.org/2001/XMLSchema#integer> .
<http://example.org/y> <http://example.org/p> _:b0 .
NT
cat >data/story/story.ttl <<'TTL'
@prefix sparql-story: <http://example.org/story#> .
<http://example.org/story/one>
    sparql-story:fileName "q.rq" .
TTL
printf '<http://example.org/story/one> <http://example.org/step> "impl" .\n' >data/story/impl/steps.ttl
printf 'ASK { ?s ?p """"" } # "' >data/story/q.rq
printf '@prefix ex: <http://example.org/> .\nex:a ex:b .\n' >data/sub/bad.ttl

count() { rapper -i "$1" -c "$2" 2>&1 | sed -n 's/.*returned \([0-9]*\) triple.*/\1/p'; }
want_a=$(count turtle data/a.ttl)
want_b=$(count ntriples data/sub/b.nt)
# The story document: story.ttl, the impl file, and one triple for the query.
want_story=$(( $(count turtle data/story/story.ttl) + $(count turtle data/story/impl/steps.ttl) + 1 ))

step upload upload data --workspace uploads --json
status=$?
[ $status -eq 1 ] || fail "upload must fail (status $status): $(cat "$tmp/logs/upload.err")"
grep -qx "Error: some files failed to upload" "$tmp/logs/upload.err" || fail "upload error: $(cat "$tmp/logs/upload.err")"
ev="$tmp/logs/upload.out"
while IFS= read -r line; do
  [ "$(printf '%s' "$line" | jq -c .)" = "$line" ] || fail "not compact JSON: $line"
done <"$ev"
has_event() { [ -n "$(jq -c "$1" "$ev")" ]; }  # has_event FILTER: some event passes it
quads() { jq -r --arg f "$1" 'select(.event == "file_uploaded" and .file == $f) | .quad_count' "$ev"; }
[ "$(quads a.ttl)" = "$want_a" ] || fail "a.ttl: $(quads a.ttl) quads, rapper $want_a"
[ "$(quads sub/b.nt)" = "$want_b" ] || fail "sub/b.nt: $(quads sub/b.nt) quads, rapper $want_b"
[ "$(quads story/story.ttl)" = "$want_story" ] || fail "story: $(quads story/story.ttl) quads, want $want_story"
has_event 'select(.event == "file_error" and .file == "sub/bad.ttl")' || fail "no file_error for bad.ttl: $(cat "$ev")"
has_event 'select(.event == "error" and .error == "some files failed to upload")' || fail "no error event"
! has_event 'select(.event == "complete")' || fail "complete reported"

# What the node holds after the merge, graph by graph. A PUT of a named graph also stores the
# graph's description (VoID, DCAT and PROV triples) in it, so the file's own quads are counted
# with the description's vocabularies left out.
described='http://rdfs.org/ns/void#|http://www.w3.org/ns/dcat#|http://www.w3.org/ns/prov#|http://purl.org/dc/terms/issued'
query="SELECT ?g (COUNT(*) AS ?n) WHERE { GRAPH ?g { ?s ?p ?o
  FILTER(!REGEX(STR(?p), \"^($described)\") &&
         !(?p = <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> && REGEX(STR(?o), \"^($described)\"))) } }
  GROUP BY ?g ORDER BY ?g"
step query client query --workspace uploads --format tsv "$query" || fail "query: $(cat "$tmp/logs/query.err")"
got=$(tr -d '"<>' <"$tmp/logs/query.out" | grep -v '^g' | sed 's/\^\^.*//' | sort)
want=$(printf 'file://a.ttl\t%s\nfile://story/story.ttl\t%s\nfile://sub/b.nt\t%s\n' "$want_a" "$want_story" "$want_b" | sort)
[ "$got" = "$want" ] || fail "the file's own quads in the node's graphs:
$(cat "$tmp/logs/query.out")
want:
$want"

# Each graph's triples as the client prints a CONSTRUCT (N-Triples): its description holds the
# PUT's count and media type, and the rest is isomorphic to the file as rdflib reads it.
check_graph() {  # check_graph GRAPH MEDIA_TYPE FILES...
  local graph=$1 label=${1//[^a-z]/_}
  shift
  step "$label" client query --workspace uploads --format tsv "CONSTRUCT { ?s ?p ?o } WHERE { GRAPH <$graph> { ?s ?p ?o } }" \
    || fail "construct $graph: $(cat "$tmp/logs/$label.err")"
  "$PY" "$here/data/upload_graph_check.py" "$tmp/logs/$label.out" "$graph" "$@" >"$tmp/logs/$label.check" 2>&1 \
    || fail "$(cat "$tmp/logs/$label.check")"
  cat "$tmp/logs/$label.check"
}
check_graph file://a.ttl text/turtle turtle:data/a.ttl
check_graph file://sub/b.nt application/n-triples nt:data/sub/b.nt
check_graph file://story/story.ttl text/turtle turtle:data/story/story.ttl turtle:data/story/impl/steps.ttl \
  --story-query http://example.org/story/one data/story/q.rq
echo "upload end to end: ok"
