#!/usr/bin/env bash
# Sealing a block (AES-256-SIV, which is two AES passes: CMAC and CTR) plus its BLAKE3 id, at
# 4 KiB and 64 KiB, beside OpenSSL's one-pass AES-256-CTR on the same machine in the same run;
# goal: at least 0.4 of OpenSSL's rate. SIV's MAC pass (CMAC) chains every block on the one
# before, like CBC, so OpenSSL's AES-256-CBC rate is printed too: with CTR it bounds what any
# SIV can reach here. Then put and get round trips to a stub custodian with
# 64 in flight against 1 in flight; goal: at least 5 times as many per second.
# Usage: block_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
bench="$build_dir/components/zinq-custodian-client/zinq-custodian-client-bench"
if [[ ! -x $bench ]]; then
  echo "missing $bench (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi
if ! command -v openssl > /dev/null; then
  echo "openssl not installed; skipping the comparison"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bench" --benchmark_filter='BM_SealAndCid|BM_PutRoundTrips|BM_GetRoundTrips' \
  --benchmark_min_time=1 --benchmark_format=json > "$tmp/ours.json" 2> /dev/null
for mode in ctr cbc; do
  for size in 4096 65536; do
    openssl speed -evp "aes-256-$mode" -bytes "$size" -seconds 2 2> /dev/null |
      awk -v s="$size" -v m="aes-256-$mode" 'tolower($1) == m { v = $NF; sub(/k$/, "", v); print m, s, v * 1000 }' \
      >> "$tmp/openssl.txt"
  done
done

python3 - "$tmp/ours.json" "$tmp/openssl.txt" <<'PY'
import json, sys
ours = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
theirs = {(m, int(s)): float(v) / 1e6 for m, s, v in (line.split() for line in open(sys.argv[2]))}
print(f"{'block':>8} {'SIV+BLAKE3 MB/s':>16} {'openssl ctr MB/s':>17} {'ratio':>6}  goal >= 0.40"
      f"   {'openssl cbc MB/s':>17} {'cbc+ctr bound':>14}")
for size in (4096, 65536):
    mine = ours[f"BM_SealAndCid/{size}"]["bytes_per_second"] / 1e6
    ctr = theirs[("aes-256-ctr", size)]
    cbc = theirs[("aes-256-cbc", size)]
    bound = 1 / (1 / cbc + 1 / ctr)
    print(f"{size:>8} {mine:>16.0f} {ctr:>17.0f} {mine / ctr:>6.2f}"
          f"   {cbc:>17.0f} {bound / ctr:>13.2f}x")
for op in ("Put", "Get"):
    one = ours[f"BM_{op}RoundTrips/1/real_time"]["items_per_second"]
    many = ours[f"BM_{op}RoundTrips/64/real_time"]["items_per_second"]
    print(f"{op.lower()} round trips/s: 1 in flight {one:.0f}, 64 in flight {many:.0f}, "
          f"ratio {many / one:.1f}  goal >= 5")
PY
