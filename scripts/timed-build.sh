#!/usr/bin/env bash
# Runs a build command and prints, at its end, its wall time and the CPU time (user + system)
# of everything it ran, so that the cost of a build can be compared from run to run.
set -uo pipefail
start=$(date +%s.%N)
"$@"
status=$?
end=$(date +%s.%N)
# The second line of `times` is the children's user and system time: the build tool and every
# compiler and linker it waited for.
# (`times` runs in this shell, not in a command substitution, whose children are its own.)
times_file=$(mktemp)
times > "$times_file"
children=$(tail -n 1 "$times_file")
rm -f "$times_file"
awk -v s="$start" -v e="$end" -v t="$children" 'BEGIN {
  split(t, f, " ");
  cpu = 0;
  for (i = 1; i <= 2; i++) {
    m = f[i]; sub(/m.*/, "", m);
    sec = f[i]; sub(/^[0-9]+m/, "", sec); sub(/s$/, "", sec);
    cpu += m * 60 + sec;
  }
  printf "build time: %.1f s wall, %.1f s CPU (user + system), %.1f CPU-minutes\n", e - s, cpu, cpu / 60;
}'
exit $status
