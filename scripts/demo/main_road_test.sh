#!/usr/bin/env bash
# `make demo` as its test: scripts/demo.sh run on the sample, every step's exit status 0, the
# upload's triple count against `rapper -c` of the file, each query's answer against rdflib over
# the same file (scripts/demo/road_oracle.py), and both programs' stops after SIGINT.
# Usage: main_road_test.sh <build-dir> <source-root>
set -u
build=$(realpath "$1")
root=$(realpath "$2")
PY=/usr/bin/python3
command -v rapper >/dev/null || { echo "skipped: rapper is not installed"; exit 77; }
"$PY" -c 'import rdflib' 2>/dev/null || { echo "skipped: python3-rdflib is missing"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
road=$tmp/road
sample=$root/scripts/demo/data/campus.ttl
faults=0
fail() { echo "FAIL: $*"; faults=$((faults + 1)); }

ROAD_DIR=$road bash "$root/scripts/demo.sh" "$build" "$sample" >"$tmp/demo.out" 2>&1
status=$?
[ $status -eq 0 ] || fail "scripts/demo.sh exited with $status"
grep -q "^The main road ran from start to end.$" "$tmp/demo.out" || fail "the demo did not reach its end"

for step in custodian-init node-init wallet session workspace-create workspace-use upload \
            query-1-select query-2-ask query-3-construct; do
  got=$(cat "$road/steps/$step.status" 2>/dev/null)
  [ "$got" = 0 ] || fail "step $step: exit status ${got:-missing}"
done
# Each command was shown before it ran, as a user types it.
for typed in '$ zinq wallet create' '$ zinq session create' '$ zinq workspace create --name demo' \
             '$ zinq workspace use demo' '$ zinq upload campus.ttl' '$ zinq client query --format tsv'; do
  grep -qF -- "$typed" "$tmp/demo.out" || fail "the demo does not show: $typed"
done
# Both stops: "exited with status 0" for the node and for the custodian, the node's last words.
[ "$(grep -c '^\[zinq-host serve exited with status 0\]$' "$tmp/demo.out")" = 1 ] || fail "the node's stop"
[ "$(grep -c '^\[zinq-zivurerav serve exited with status 0\]$' "$tmp/demo.out")" = 1 ] || fail "the custodian's stop"

# The upload's count against rapper's.
theirs=$(rapper -i turtle -c "$sample" 2>&1 | sed -n 's/^rapper: Parsing returned \([0-9]*\) triples$/\1/p')
ours=$(sed -n 's/^ *Quads: *\([0-9,]*\)$/\1/p' "$road/steps/upload.out" | tr -d ,)
[ -n "$theirs" ] && [ "$ours" = "$theirs" ] || fail "upload reported ${ours:-no} quads, rapper counts ${theirs:-none}"

# The answers against rdflib.
"$PY" "$root/scripts/demo/road_oracle.py" "$sample" "$root/scripts/demo/queries" "$road/steps" >"$tmp/verdicts" 2>&1 \
  || fail "the answers differ from rdflib"
cat "$tmp/verdicts"
[ "$(grep -c ': \(SELECT\|ASK\|CONSTRUCT\) same' "$tmp/verdicts")" = 3 ] || fail "three answers checked"
! grep -q 'same: 0 ' "$tmp/verdicts" || fail "an answer with nothing in it proves nothing"

if (( faults > 0 )); then
  echo "--- the demo's output"; sed 's/\x1b\[[0-9;]*m//g' "$tmp/demo.out"
  for f in "$road"/logs/serve.*.err; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f" | sed 's/\x1b\[[0-9;]*m//g'; }; done
  exit 1
fi
echo "ok"
