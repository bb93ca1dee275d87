#!/usr/bin/env bash
# A query answer over QUIC beside the same rows written in-process (at least half the rows per
# second), and beside roqet writing the tsv answer of the same query over the same LUBM-1 file
# (at least three times its rows per second). roqet's time includes reading the file.
# Usage: query_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
exe="$build_dir/components/zinq-client-quic/zinq-client-quic-bench"
if [[ ! -x $exe ]]; then
  echo "missing $exe (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QUERY_BENCH_NT_OUT="$work/lubm1.nt" "$exe" --benchmark_filter='BM_QueryAnswerOverQuic|BM_TsvInProcess' \
  --benchmark_repetitions="${QUERY_BENCH_RUNS:-3}" --benchmark_format=json > "$work/out.json"
roqet_rate=""
LUBM1_NT="$work/lubm1.nt"
if command -v roqet > /dev/null && [[ -r $LUBM1_NT ]]; then
  rows=$(sort -u "$LUBM1_NT" | wc -l)
  start=$(date +%s.%N)
  roqet -q -i sparql -D "$LUBM1_NT" -r tsv -e 'SELECT ?s ?p ?o {?s ?p ?o}' > /dev/null
  end=$(date +%s.%N)
  roqet_rate=$(/usr/bin/python3 -c "print($rows / ($end - $start))")
fi
/usr/bin/python3 - "$work/out.json" "$roqet_rate" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
best = {}
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    name = r["run_name"].split("/")[0]
    best[name] = max(best.get(name, 0), r["items_per_second"])
quic, local = best["BM_QueryAnswerOverQuic"], best["BM_TsvInProcess"]
print(f"query answer over QUIC: {quic:,.0f} rows/s; in-process tsv: {local:,.0f} rows/s; "
      f"ratio {quic / local:.2f} (anchor >= 0.5)")
if sys.argv[2]:
    roqet = float(sys.argv[2])
    print(f"roqet tsv: {roqet:,.0f} rows/s; ours over roqet {quic / roqet:.1f} (anchor >= 3)")
else:
    print("roqet: skipped (not installed)")
PY
