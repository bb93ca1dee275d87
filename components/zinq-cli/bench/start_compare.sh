#!/usr/bin/env bash
# The whole start of `zinq version` (env files with five age-encrypted secret values, which are
# decrypted only when a command reads them, logging, the command tree, the dispatcher) beside
# `jq --version`, each started 200 times in one loop, best of a few rounds. The values are
# encrypted by the `age` tool itself, so the program's loader reads what an outside writer made.
# Target: zinq within 3x jq's time.
# Usage: start_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$(realpath "$build_dir")/components/zinq-cli/zinq"
starts=${START_COMPARE_STARTS:-200}
rounds=${START_COMPARE_ROUNDS:-3}

for tool in jq age age-keygen; do
  if ! command -v "$tool" > /dev/null; then
    echo "$tool not installed; skipping the start comparison"
    exit 0
  fi
done
if [[ ! -x $ours ]]; then
  echo "missing $ours (build the zinq target in the bench build)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
mkdir -p "$HOME/.config/zinq/age" "$tmp/work"
chmod 700 "$HOME/.config/zinq" "$HOME/.config/zinq/age"
age-keygen -o "$HOME/.config/zinq/age/identity.txt" 2> /dev/null
chmod 600 "$HOME/.config/zinq/age/identity.txt"
recipient=$(age-keygen -y "$HOME/.config/zinq/age/identity.txt")
export ZINQ_AGE_IDENTITY_FILE="$HOME/.config/zinq/age/identity.txt"
for i in 1 2 3 4 5; do
  value=$(printf 'secret value number %d' "$i" | age -r "$recipient" | base64 -w0)
  printf 'ZINQ_BENCH_SECRET_%d=ENC[AGE:b64:%s]\n' "$i" "$value"
done > "$tmp/work/.env.local"
chmod 600 "$tmp/work/.env.local"
cd "$tmp/work"

# The program must read the file without complaint.
if [[ -n $("$ours" version 2>&1 >/dev/null) ]]; then
  echo "zinq version wrote to stderr in the bench directory:" >&2
  "$ours" version >/dev/null
  exit 1
fi

loop_us() {
  local start end i
  start=$EPOCHREALTIME
  for ((i = 0; i < starts; i++)); do "$@" > /dev/null; done
  end=$EPOCHREALTIME
  echo $(( 10#${end//[.,]/} - 10#${start//[.,]/} ))
}

jq_us= our_us=
for ((r = 0; r < rounds; r++)); do
  t=$(loop_us jq --version)
  if [[ -z $jq_us || $t -lt $jq_us ]]; then jq_us=$t; fi
  t=$(loop_us "$ours" version)
  if [[ -z $our_us || $t -lt $our_us ]]; then our_us=$t; fi
done
awk -v j="$jq_us" -v o="$our_us" -v n="$starts" 'BEGIN {
  printf "%d starts, best of rounds (whole process, five age-encrypted values in .env.local):\n", n
  printf "  jq --version    %9d us  %8.2f ms/start\n", j, j / n / 1000
  printf "  zinq version    %9d us  %8.2f ms/start\n", o, o / n / 1000
  printf "  zinq / jq       %9.2f   (target: at most 3)\n", o / j
}'
