#!/usr/bin/env bash
# Decode and encode throughput of the node's request records beside Python's cbor2 (its C
# codec) on the same bytes: a statement request with a 1 MiB query, a graph-store request
# with 8 MiB of triples, a full workspace-query item and a transaction request. Ours is the
# Google Benchmark rate of the typed decode (ids, branch references and every field checked)
# and of the typed encode; cbor2's is cbor2.loads to Python values and cbor2.dumps of them,
# best of several runs.
# Usage: requests_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-protocol/zinq-protocol-bench"
python=/usr/bin/python3

if ! "$python" -c 'import cbor2' 2> /dev/null; then
  echo "python3-cbor2 not installed; skipping the request-record comparison"
  exit 0
fi
if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ZINQ_RECORDS_BENCH_DUMP=$tmp "$ours" \
  --benchmark_filter='BM_(De|En)code(StatementRequest1MiB|GraphStoreRequest8MiB|WorkspaceQueryItem|TransactionRequest)$' \
  --benchmark_min_time=0.5 --benchmark_format=json > "$tmp/ours.json"

"$python" - "$tmp" <<'PY'
import json, os, sys, timeit, cbor2
folder = sys.argv[1]
ours = {b["name"]: b["bytes_per_second"] / 1e6 for b in json.load(open(os.path.join(folder, "ours.json")))["benchmarks"]}
print("Request records, MB/s (same bytes; cbor2 is the C codec to and from Python values):")
print(f"  {'payload':20} {'bytes':>9} {'dec zinq':>9} {'cbor2':>9} {'ratio':>6} {'enc zinq':>9} {'cbor2':>9} {'ratio':>6}")
for name, file in (("StatementRequest1MiB", "statement.cbor"), ("GraphStoreRequest8MiB", "graph_store.cbor"),
                   ("WorkspaceQueryItem", "query_item.cbor"), ("TransactionRequest", "transaction.cbor")):
    data = open(os.path.join(folder, file), "rb").read()
    value = cbor2.loads(data)
    assert cbor2.dumps(value) == data, file
    runs = max(5, int(2e8 // len(data)))
    number = max(1, int(1e5 // len(data)))
    loads = min(timeit.repeat(lambda: cbor2.loads(data), number=number, repeat=min(runs, 200))) / number
    dumps = min(timeit.repeat(lambda: cbor2.dumps(value), number=number, repeat=min(runs, 200))) / number
    dec, enc = ours["BM_Decode" + name], ours["BM_Encode" + name]
    tl, td = len(data) / loads / 1e6, len(data) / dumps / 1e6
    print(f"  {file:20} {len(data):>9} {dec:>9.1f} {tl:>9.1f} {dec / tl:>6.2f} {enc:>9.1f} {td:>9.1f} {enc / td:>6.2f}")
PY
