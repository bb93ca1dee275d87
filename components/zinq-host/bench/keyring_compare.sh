#!/usr/bin/env bash
# A session's key load beside python3-rdflib doing the same work: load_user_wmks of a wallet
# whose keyring holds 1,000 keys (zinq-host-bench BM_LoadUserWmks: cold, live and warm) and
# rdflib parsing the same 1,000 keyring triples from N-Triples and answering the same SELECT.
# Prints each rate and its ratio to rdflib's (goals: cold >= 2x, warm >= 20x).
# Usage: keyring_compare.sh BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench=$(realpath "$build_dir/components/zinq-host/zinq-host-bench")
[[ -x $bench ]] || { echo "missing $bench" >&2; exit 1; }
# The Debian interpreter, where python3-rdflib lives (python3 on PATH may be another one).
py=/usr/bin/python3
"$py" -c 'import rdflib' 2>/dev/null || { echo "python3-rdflib is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bench" --benchmark_filter='BM_LoadUserWmks' --benchmark_format=json >"$tmp/zinq.json" 2>/dev/null

"$py" - "$tmp/zinq.json" <<'PY'
import json, sys, time, uuid
import rdflib

PRED = "https://zinq.dev/vocab/sys#workspaceMasterKey"
KEYS = 1000
lines = []
for i in range(KEYS):
    key = bytes(((i + 1) * 31 + j * 7) & 0xFF for j in range(32)).hex()
    lines.append(f'<urn:zinq:workspace:{uuid.uuid4()}> <{PRED}> "{key}" .')
document = "\n".join(lines) + "\n"
query = f"SELECT ?ws ?wmk WHERE {{ ?ws <{PRED}> ?wmk }}"

def once():
    graph = rdflib.Graph()
    graph.parse(data=document, format="nt")
    return sum(1 for _ in graph.query(query))

assert once() == KEYS
runs, start = 0, time.perf_counter()
while runs < 5 or time.perf_counter() - start < 2.0:
    assert once() == KEYS
    runs += 1
rdflib_rate = runs / (time.perf_counter() - start)

rates = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if "error_occurred" in b and b["error_occurred"]:
        sys.exit(f"{b['name']}: {b.get('error_message', 'failed')}")
    rates[b["name"].split("/")[1]] = b["loads_per_s"]
print(f"python3-rdflib {rdflib.__version__}: parse 1,000 N-Triples + SELECT: {rdflib_rate:.1f}/s")
goals = {"cold": 2.0, "live": None, "warm": 20.0}
for name in ("cold", "live", "warm"):
    if name not in rates:
        continue
    ratio = rates[name] / rdflib_rate
    goal = f" (goal >= {goals[name]:g}x)" if goals[name] else ""
    print(f"load_user_wmks {name}: {rates[name]:.1f}/s, {ratio:.1f}x rdflib{goal}")
PY
