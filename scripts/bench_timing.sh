# Timing helpers shared by the components' bench/compare.sh scripts, which source this file.
#
# parse_timing BENCH DOC: runs "BENCH --parse-file DOC" three times (it prints "seconds triples")
# and sets `ours` to the best time and `triples` to the count. report_header prints the column
# heads; report NAME SECONDS then prints a row with MB/s of `bytes`, triples/s and one ratio,
# the row's time over ours: how many times as fast zinq is (higher is better for zinq; our own
# row reads 1.00). caveat TEXT prints a line saying where the two sides do not do the same
# work. best_of_three CMD... times an outside tool the same way. interleaved_runs EXE FILTER
# REPEATS DIR runs a Google Benchmark program's FILTER REPEATS times each, the repetitions
# interleaved in random order so that a change of the machine's load falls on every side, into
# DIR/runs.json (its errors printed when it fails).

interleaved_runs() {  # exe filter repeats dir
  "$1" --benchmark_filter="$2" --benchmark_repetitions="$3" \
    --benchmark_enable_random_interleaving=true --benchmark_format=json \
    --benchmark_out="$4/runs.json" --benchmark_out_format=json > /dev/null 2> "$4/err" ||
    { cat "$4/err" >&2; return 1; }
}

best_of_three() {
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    best=$(LC_ALL=C awk -v a="$start" -v b="$end" -v best="$best" \
      'BEGIN { t = b - a; if (best == "" || t < best) best = t; printf "%.6f", best }')
  done
  echo "$best"
}

parse_timing() {  # bench doc
  ours=""
  triples=0
  local seconds
  for _ in 1 2 3; do
    read -r seconds triples _ < <("$1" --parse-file "$2")
    ours=$(LC_ALL=C awk -v t="$seconds" -v best="$ours" \
      'BEGIN { if (best == "" || t < best) best = t; printf "%.6f", best }')
  done
}

report_header() {
  LC_ALL=C awk 'BEGIN { printf "%-28s %10s %13s %20s  %s\n", "", "time", "MB/s", "triples/s",
                        "zinq speed / this speed (higher is better for zinq)" }'
}

report() {  # name seconds
  LC_ALL=C awk -v name="$1" -v t="$2" -v bytes="$bytes" -v n="$triples" -v ours="$ours" \
    'BEGIN { printf "%-28s %8.3f s %8.1f MB/s %10.0f triples/s  %8.2f\n",
             name, t, bytes / t / 1e6, n / t, t / ours }'
}

caveat() {  # text
  echo "caveat: $1"
}
