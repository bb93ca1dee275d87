#!/usr/bin/env bash
# The streaming reader over roqet's answer of SELECT ?s ?p ?o {?s ?p ?o} on LUBM-1 (its SPARQL
# XML rewritten as JSON by python's writer: the packaged roqet refuses -r json for bindings), fed
# from memory in 64 KiB pieces, beside nlohmann/json parsing the whole document and
# `jq -c '.results.bindings[]'` in the same run. Anchors: at least 1.5 times nlohmann's rows per
# second; 1 KiB pieces within 1.3 times the 64 KiB time.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
exe="$build_dir/components/zinq-client-http/zinq-client-http-bench"
here=$(cd "$(dirname "$0")" && pwd)
if [[ ! -x $exe ]]; then
  echo "missing $exe (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
if ! command -v roqet > /dev/null; then
  echo "roqet is not installed: skipped" >&2
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$exe" --write-lubm "$work/lubm1.nt"
roqet -q -i sparql -D "$work/lubm1.nt" -r xml -e 'SELECT ?s ?p ?o {?s ?p ?o}' > "$work/answer.srx"
/usr/bin/python3 "$here/../tests/roqet_xml_to_json.py" < "$work/answer.srx" > "$work/answer.srj"
ZINQ_BENCH_SPARQL_JSON="$work/answer.srj" "$exe" --benchmark_repetitions="${BENCH_RUNS:-3}" \
  --benchmark_format=json > "$work/out.json"
jq_rate=""
if command -v jq > /dev/null; then
  start=$(date +%s.%N)
  jq_rows=$(jq -c '.results.bindings[]' "$work/answer.srj" | wc -l)
  end=$(date +%s.%N)
  jq_rate=$(/usr/bin/python3 -c "print($jq_rows / ($end - $start))")
fi
/usr/bin/python3 - "$work/out.json" "$jq_rate" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
rate, time = {}, {}
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    name = r["run_name"]
    rate[name] = max(rate.get(name, 0), r["items_per_second"])
    time[name] = min(time.get(name, float("inf")), r["real_time"])
ours, small, whole = "BM_BindingReader/65536", "BM_BindingReader/1024", "BM_NlohmannWholeDocument"
rows = int(runs[0]["rows"])
print(f"{rows:,} rows. BindingReader, 64 KiB pieces: {rate[ours]:,.0f} rows/s; nlohmann whole "
      f"document: {rate[whole]:,.0f} rows/s; ratio {rate[ours] / rate[whole]:.2f} (anchor >= 1.5)")
print(f"1 KiB pieces: {time[small]:.0f} ms beside {time[ours]:.0f} ms at 64 KiB; ratio "
      f"{time[small] / time[ours]:.2f} (anchor <= 1.3)")
if sys.argv[2]:
    print(f"jq -c '.results.bindings[]': {float(sys.argv[2]):,.0f} rows/s")
PY
