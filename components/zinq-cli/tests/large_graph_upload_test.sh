#!/usr/bin/env bash
# A graph of more subjects than one list block can name within the custodian's block limit
# (512 KiB under its default policy), uploaded through the real programs: the custodian and a
# node on 127.0.0.1 under a temporary HOME, a wallet, a session and a workspace made with the
# client, then `zinq upload` of one N-Triples file of SUBJECTS subjects (one triple each, so
# that the graph's member list, the predicate's list and the object's list each hold every
# subject) into one named graph. The upload must succeed (its commit once failed with
# BLOCK_TOO_LARGE) with every line counted by the node.
# Usage: large_graph_upload_test.sh <zinq> <zinq-host> <zinq-zivurerav> [subjects]
set -u
for b in "$1" "$2" "$3"; do [ -x "$b" ] || { echo "skipped: $b is not built"; exit 77; }; done
here=$(cd "$(dirname "$0")" && pwd)
zinq=$(realpath "$1")
host=$(realpath "$2")
custodian=$(realpath "$3")
subjects=${4:-520000}
PY=/usr/bin/python3
for tool in jq "$PY"; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

# shellcheck source=road_start.sh
. "$here/road_start.sh"
step workspace workspace create --name large \
  || fail "workspace create: $(cat "$tmp/logs/workspace.err")"

graph=urn:zinq:test:large
awk -v n="$subjects" 'BEGIN {
  for (i = 0; i < n; i++)
    printf "<http://example.org/s/%d> <http://example.org/p> <http://example.org/o> .\n", i
}' >large.nt
[ "$(wc -l <large.nt)" -eq "$subjects" ] || fail "the generated file has $(wc -l <large.nt) lines"

step upload upload large.nt --workspace large --graph "$graph" --json \
  || fail "upload: $(tail -3 "$tmp/logs/upload.err")" \
          "$(jq -c 'select(.event == "file_error")' "$tmp/logs/upload.out")"
uploaded=$(jq -r 'select(.event == "file_uploaded") | .quad_count' "$tmp/logs/upload.out")
[ "$uploaded" = "$subjects" ] || fail "upload counted $uploaded quads, want $subjects"

echo "ok: $subjects subjects uploaded into one graph, every line counted"
