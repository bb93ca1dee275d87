#!/usr/bin/env bash
# `zinq client branch` as a user runs it against a stub gateway (python3's http.server on
# 127.0.0.1, recording what it receives): the listing table, a creation with --from, a deletion
# whose name arrives as one path segment, and --node/--ticket refused with no traffic.
#
#   branch_program_test.sh ZINQ STUB_GATEWAY_PY BRANCH_LIST_GOLDEN
set -u
zinq=$(realpath "$1")
stub=$(realpath "$2")
golden=$(realpath "$3")
work=$(mktemp -d)
stub_pid=""
cleanup() {
  if [[ -n $stub_pid ]]; then
    kill "$stub_pid" 2> /dev/null
    wait "$stub_pid" 2> /dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset ZINQ_TICKET ZINQ_WORKSPACE ZINQ_LOG
cd "$work" || exit 1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

/usr/bin/python3 - << 'PY'
import json
listing = [
    {"id": "urn:zinq:branch:00000000-0000-4000-8000-000000000001", "name": "main",
     "head": "bafyhead1", "state": "active", "created_at": "2026-01-01T00:00:00Z"},
    {"id": "urn:zinq:branch:2", "name": "a-very-long-branch-name-indeed", "state": "merged",
     "created_at": "2026-01-02T00:00:00Z"},
]
routes = [
    {"method": "GET", "path": "/branch", "content_type": "application/json",
     "text": json.dumps(listing)},
    {"method": "POST", "path": "/branch", "status": 201,
     "text": json.dumps({"id": "urn:zinq:branch:9", "name": "feature/x"})},
    {"method": "DELETE", "path": "/branch/feature%2Fx", "status": 204, "text": ""},
]
json.dump({"routes": routes}, open("routes.json", "w"))
PY
/usr/bin/python3 "$stub" routes.json requests.jsonl > port.txt &
stub_pid=$!
for _ in $(seq 100); do
  [[ -s port.txt ]] && break
  sleep 0.05
done
port=$(head -n1 port.txt)
[[ -n $port ]] || { echo "FAIL: the stub gateway did not start"; exit 1; }

run() {
  "$zinq" "$@" > out 2> err
  rc=$?
}

run --port "$port" client branch list
[[ $rc == 0 ]] || fail "branch list: status $rc ($(cat err))"
cmp -s out <(cat "$golden"; echo) || fail "branch list: table differs: $(cat out)"

run --host "127.0.0.1:$port" client branch create feature/x --from main
[[ $rc == 0 && $(cat out) == "Created branch 'feature/x' (id: urn:zinq:branch:9)" ]] ||
  fail "branch create: status $rc, '$(cat out)' ($(cat err))"

run --port "$port" client branch delete feature/x
[[ $rc == 0 && $(cat out) == "Deleted branch 'feature/x'" ]] ||
  fail "branch delete: status $rc, '$(cat out)' ($(cat err))"

direct="branch management requires a direct connection (use --port or --host instead of"
direct+=" --node/--ticket)"
before=$(wc -l < requests.jsonl)
for target in "--node some-node" "--ticket {\"id\":\"x\",\"addrs\":[]}"; do
  # shellcheck disable=SC2086
  run ${target%% *} "${target#* }" client branch list
  [[ $rc == 1 && $(cat err) == "Error: $direct" ]] ||
    fail "branch list $target: status $rc, '$(cat err)'"
done
[[ $(wc -l < requests.jsonl) == "$before" ]] || fail "--node/--ticket sent a request"

/usr/bin/python3 - requests.jsonl << 'PY' || fail "recorded requests differ"
import json, sys
got = [json.loads(line) for line in open(sys.argv[1])]
want = [("GET", "/branch", ""), ("POST", "/branch", '{"name":"feature/x","parent":"main"}'),
        ("DELETE", "/branch/feature%2Fx", "")]
seen = [(r["method"], r["path"], r["body"]) for r in got]
if seen != want:
    print(seen)
    sys.exit(1)
PY

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all branch program checks passed"
