#!/usr/bin/env bash
# What the client call adds to each LUBM query: (in-process time + the client call) over the
# in-process time alone, where the in-process time is `execute_query` on LUBM-1 with its class
# closure and the client call is the `query` body (connect, request, the node's answer frames
# replayed, rows printed as tsv). At most 1.25 where the query takes 50 ms or more in-process;
# the quicker ones are shown too. Best of a few repetitions of each side.
# Usage: lubm_roundtrip_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
exe="$build_dir/components/zinq-client-quic/zinq-client-quic-lubm-bench"
if [[ ! -x $exe ]]; then
  echo "missing $exe (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$exe" --benchmark_repetitions="${LUBM_ROUNDTRIP_RUNS:-3}" --benchmark_format=json > "$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
QUERIES = range(14)  # every query is listed: one whose runs all failed is reported, not dropped
best, labels, rows = {}, {}, {}
for r in json.load(open(sys.argv[1]))["benchmarks"]:
    if r.get("run_type") != "iteration" or "error_occurred" in r:
        continue
    kind, n = r["run_name"].split("/")[0], int(r["run_name"].split("/")[1])
    best[kind, n] = min(best.get((kind, n), float("inf")), r["real_time"])
    labels[n], rows[n] = r.get("label", str(n)), int(r.get("rows", 0))
missed, counted_any, longest = [], False, None
print(f"{'query':<6}{'rows':>8}{'in-process ms':>15}{'client call ms':>16}{'ratio':>8}")
for n in QUERIES:
    label = labels.get(n, f"Q{n + 1}")
    local, call = best.get(("BM_InProcessQuery", n)), best.get(("BM_ClientCall", n))
    if local is None or call is None:
        print(f"{label:<6} failed")
        missed.append(label)
        continue
    ratio = (local + call) / local
    counted = local >= 50
    counted_any = counted_any or counted
    if longest is None or local > longest[1]:
        longest = (label, local)
    if counted and ratio > 1.25:
        missed.append(label)
    print(f"{label:<6}{rows[n]:>8}{local:>15.2f}{call:>16.2f}{ratio:>8.2f}"
          + ("" if counted else "  (under 50 ms in-process: not held to the anchor)"))
if missed:
    verdict = "missed by " + ", ".join(missed)
elif counted_any:
    verdict = "held"
elif longest is None:
    verdict = "no query gave a figure"
else:
    verdict = f"no query qualifies (the longest in-process is {longest[0]}, {longest[1]:.1f} ms)"
print("anchor <= 1.25 where in-process >= 50 ms: " + verdict)
PY
