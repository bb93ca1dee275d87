#!/usr/bin/env bash
# Re-emitted node events beside local events with the same message and fields, in one run of
# the telemetry benchmark: REMOTE_LOG_REPEATS (10) repetitions of each, interleaved in random
# order so that a change of the machine's load falls on both sides, and the ratio of their
# median events per second, for a layer that formats the console line and for one that
# ignores the event. Beside them the benchmark that runs a batch of each kind in turns within
# each iteration, the median of its ratio over the repetitions: the goal figure (at least 0.5),
# which a change of the machine's load disturbs least.
# Usage: remote_log_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
exe="$build_dir/components/zinq-telemetry/zinq-telemetry-bench"
if [[ ! -x $exe ]]; then
  echo "missing $exe (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
# shellcheck source=../../../scripts/bench_timing.sh
source "$(dirname "$0")/../../../scripts/bench_timing.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
interleaved_runs "$exe" '^RemoteLog/' "${REMOTE_LOG_REPEATS:-10}" "$tmp"
/usr/bin/python3 - "$tmp/runs.json" <<'REPORT'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
rates, paired = {}, {}
for r in runs:
    if r.get("run_type") != "iteration" or r.get("error_occurred"):
        continue
    if "ratio" in r:
        paired.setdefault(r["run_name"].split("/")[-1], []).append(r["ratio"])
    else:
        rates.setdefault(r["run_name"], []).append(r["items_per_second"])
med = {name: statistics.median(v) for name, v in rates.items()}
if not med:
    sys.exit("remote_log_compare.sh: no figures")
print("re-emitted events/s over local events/s (medians of %d interleaved repetitions):"
      % min(len(v) for v in rates.values()))
for layer in ("console_line", "ignoring"):
    local = med["RemoteLog/local/%s" % layer]
    for kind, arg in (("reemitted", 0), ("reemitted_spans", 1)):
        name = "RemoteLog/%s/%s/%d" % (kind, layer, arg)
        print("  %-34s %8.2fM/s  local %8.2fM/s  ratio %.2f" % (
            "%s, %s" % (kind.replace("_", " with "), layer), med[name] / 1e6, local / 1e6,
            med[name] / local))
for layer in ("console_line", "ignoring"):
    if layer not in paired:
        sys.exit("remote_log_compare.sh: no figures of both kinds in turns")
    print("  in turns, re-emitted over local, %-12s ratio %.2f, repetitions %s" % (
        layer + ":", statistics.median(paired[layer]),
        " ".join("%.2f" % x for x in sorted(paired[layer]))))
REPORT
