#!/usr/bin/env bash
# The demo's headline flow, checked the way the README describes it: on the sample, both branch
# additions are in the merged subject, the deleted quad is not, and the store was reopened; on a
# document of a user's own, relative IRIs resolve against the file's location and every triple
# the demo does not store is reported with its line and reason.
# Usage: demo_test.sh <zinq-demo> <source-root>
set -uo pipefail
demo=$1
root=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zinq-demo-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
faults=0
expect() {  # expect <what> <grep args...> : the pattern must be found
  local what=$1; shift
  if ! grep -q "$@"; then echo "FAIL: $what"; faults=$((faults + 1)); fi
}
refuse() {  # refuse <what> <grep args...> : the pattern must not be found
  local what=$1; shift
  if grep -q "$@"; then echo "FAIL: $what"; faults=$((faults + 1)); fi
}

if ! "$demo" "$root/scripts/demo/data/university.ttl" "$work/store" > "$work/out" 2>&1; then
  cat "$work/out"; echo "FAIL: the demo failed on its sample"; exit 1
fi
# The merged subject as printed after reopening: from its heading to the "." that ends it.
awk '/^<http:\/\/zinq.example\/dept0\/prof0> now reads:$/ { on = 1 } on { print } on && / \.$/ && !/^@prefix/ { exit }' \
  "$work/out" > "$work/subject"
expect "the store is reopened" -F "after reopening the store, the merged commit (depth 2) holds 9 subjects" "$work/out"
expect "every triple of the sample is stored" -F "read 31 triples from" "$work/out"
expect "every triple of the sample is stored" -F "31 stored, 0 not stored" "$work/out"
expect "alice's addition is in the merged subject" -F 'ub:nickname "Ada"' "$work/subject"
expect "bob's addition is in the merged subject" -F 'ub:office "B-204"' "$work/subject"
expect "the merged subject keeps what nobody changed" -F 'ub:name "Ada Quill"' "$work/subject"
refuse "bob's deletion stays deleted" -F 'ada.quill@dept0.zinq.example' "$work/subject"
expect "the deletion is reported" -F 'ub:emailAddress "ada.quill@dept0.zinq.example"' "$work/out"
expect "the query parses" -F "parses to" "$work/out"
find "$work/store" -name '*.zqpk' > "$work/packfiles"
expect "the packfiles are on disk" -F ".zqpk" "$work/packfiles"

# A document of one's own, in a folder whose name needs escaping in an IRI.
mkdir -p "$work/my data"
cat > "$work/my data/notes.ttl" <<'TTL'
@prefix : <http://example.org/> .
<me> :knows <you> ;
    :says << <you> :knows <me> >> .

<< <a> :b <c> >> :p 1 .
TTL
if ! "$demo" "$work/my data/notes.ttl" "$work/store2" > "$work/out2" 2>&1; then
  cat "$work/out2"; echo "FAIL: the demo failed on a document of one's own"; exit 1
fi
base="file://$work/my%20data"
expect "counts of stored and not stored triples" -F "read 3 triples from $work/my data/notes.ttl: 1 stored, 2 not stored" "$work/out2"
expect "relative IRIs resolve against the file" -F "<$base/me> now reads:" "$work/out2"
expect "a quoted object is reported with its line" -F "  line 3: <$base/me> <http://example.org/says> <<" "$work/out2"
expect "a quoted subject is reported with its line" -F "  line 5: << <$base/a>" "$work/out2"
expect "the reason is given" -F "    this demo does not store quoted triples as subjects" "$work/out2"
expect "the only quad there was is the one deleted" -F "deletes one of its quads" "$work/out2"

if (( faults > 0 )); then
  echo "--- output on the sample"; cat "$work/out"; echo "--- output on the own document"; cat "$work/out2"
  exit 1
fi
echo "the demo does what the README says"
