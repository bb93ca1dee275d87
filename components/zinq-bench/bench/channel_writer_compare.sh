#!/usr/bin/env bash
# Generation through the chunked channel writer to a draining consumer beside generation into a
# StringWriter (the anchor), in one run of the benchmark: CHANNEL_WRITER_REPEATS (10)
# repetitions of each, interleaved in random order so that a change of the machine's load falls
# on both sides. The goal figure (at least 0.9) is the median over the repetitions of the
# benchmark that runs the two roads in turns within each iteration (channel MB/s over anchor
# MB/s); beside it the ratio of the separate benchmarks' median MB/s and of the generating
# thread's bytes per CPU second, which a loaded machine disturbs less.
# Usage: channel_writer_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
exe="$build_dir/components/zinq-bench/zinq-bench-bench"
if [[ ! -x $exe ]]; then
  echo "missing $exe (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
# shellcheck source=../../../scripts/bench_timing.sh
source "$(dirname "$0")/../../../scripts/bench_timing.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
interleaved_runs "$exe" '^BM_Generate' "${CHANNEL_WRITER_REPEATS:-10}" "$tmp"
/usr/bin/python3 - "$tmp/runs.json" <<'REPORT'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
wall, cpu, paired, paired_cpu = {}, {}, [], []
for r in runs:
    if r.get("run_type") != "iteration" or r.get("error_occurred"):
        continue
    name = r["run_name"].split("/")[0]
    if "ratio" in r:
        paired.append(r["ratio"])
        paired_cpu.append(r["cpu_ratio"])
    else:
        wall.setdefault(name, []).append(r["bytes_per_second"])
        cpu.setdefault(name, []).append(r["gen_cpu_B/s"])
anchor = "BM_GenerateIntoStringWriter"
if anchor not in wall:
    sys.exit("channel_writer_compare.sh: no anchor figures")
print("generation of one university as N-Triples, MB/s (medians of %d interleaved repetitions):"
      % min(len(v) for v in wall.values()))
a_wall, a_cpu = statistics.median(wall[anchor]), statistics.median(cpu[anchor])
print("  %-42s %8.0f MB/s  generator %8.0f MB per CPU s" % ("into a StringWriter (anchor)",
      a_wall / 1e6, a_cpu / 1e6))
for name in sorted(wall):
    if name == anchor:
        continue
    w, c = statistics.median(wall[name]), statistics.median(cpu[name])
    print("  %-42s %8.0f MB/s  generator %8.0f MB per CPU s  ratio %.2f (CPU %.2f)" % (
        name.replace("BM_Generate", ""), w / 1e6, c / 1e6, w / a_wall, c / a_cpu))
if not paired:
    sys.exit("channel_writer_compare.sh: no figures of both roads in turns")
else:
    print("  in turns, channel over StringWriter: ratio %.2f (CPU %.2f), repetitions %s" % (
        statistics.median(paired), statistics.median(paired_cpu),
        " ".join("%.2f" % x for x in sorted(paired))))
REPORT
