#!/usr/bin/env bash
# A DNS TXT scan of the 36 discovery names (the 18 regions under host. and gateway.) by the
# catalog's resolver beside `dig -f` of the same names, against one dnsmasq on 127.0.0.1 at a
# free port that holds a record for every name (keys made by python3-nacl). dig asks one name
# after another in one process; the scan asks each kind's 18 at once. Best of DNS_RUNS (7)
# each; dig is also timed over the names eleven times over, so that its start-up can be taken
# out. Goal: the scan takes at most half the time of dig's round of the names.
# Usage: dns_txt_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-node-catalog/zinq-node-catalog-bench"
runs=${DNS_RUNS:-7}
python=/usr/bin/python3
dnsmasq=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
if [[ ! -x $dnsmasq ]] || ! command -v dig > /dev/null ||
   ! "$python" -c 'import nacl' 2> /dev/null; then
  echo "dnsmasq, dig or python3-nacl not installed; skipping the DNS TXT comparison"
  exit 0
fi
if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi

tmp=$(mktemp -d)
dnsmasq_pid=""
cleanup() {
  if [[ -n $dnsmasq_pid ]]; then
    kill "$dnsmasq_pid" 2> /dev/null || true
    wait "$dnsmasq_pid" 2> /dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

domain=bench.test
regions="ams arn bom cdg dfw ewr fra gru iad jnb lax lhr nrt ord sin sjc syd yyz"
"$python" - "$domain" $regions > "$tmp/records" <<'PY'
import sys
from nacl.signing import SigningKey
domain, regions = sys.argv[1], sys.argv[2:]
n = 0
for kind in ("host", "gateway"):
    for region in regions:
        n += 1
        key = SigningKey(bytes([n]) * 32).verify_key.encode().hex()
        print(f"{region}.{kind}.{domain}. zinq1.{key}")
PY
args=()
while read -r name text; do
  args+=("--txt-record=${name%.},$text")
  echo "$name TXT" >> "$tmp/names"
done < "$tmp/records"

port=$("$python" -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
"$dnsmasq" --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
  --listen-address=127.0.0.1 --port="$port" --local="/$domain/" --pid-file= \
  --user="$(id -un)" --group="$(id -gn)" "${args[@]}" 2> "$tmp/dnsmasq.log" &
dnsmasq_pid=$!
for _ in $(seq 1 50); do
  if dig @127.0.0.1 -p "$port" +short +tries=1 +time=1 "ams.host.$domain" TXT 2> /dev/null |
    grep -q zinq1; then
    break
  fi
  sleep 0.1
done

answered=$(dig @127.0.0.1 -p "$port" +short +tries=1 +time=2 -f "$tmp/names" |
  grep -c zinq1 || true)
if [[ $answered -ne 36 ]]; then
  echo "dig got $answered of 36 records from dnsmasq" >&2
  cat "$tmp/dnsmasq.log" >&2
  exit 1
fi

ZINQ_BENCH_DNS_SERVER="127.0.0.1:$port" ZINQ_BENCH_DNS_DOMAIN="$domain" "$ours" \
  --benchmark_filter='^BM_DnsTxtScan36$' --benchmark_repetitions="$runs" \
  --benchmark_format=json > "$tmp/ours.json"
"$python" - "$tmp/ours.json" "$runs" "$port" "$tmp/names" <<'PY'
import json, subprocess, sys, time
report = json.load(open(sys.argv[1]))
runs = [b for b in report["benchmarks"] if b.get("run_type") == "iteration"]
if not runs or any(b.get("keys") != 36 for b in runs):
    sys.exit("the scan did not register all 36 keys: %s" % [b.get("keys") for b in runs])
ours_ms = min(b["real_time"] for b in runs)  # milliseconds
def best_dig(names_file):
    times = []
    for _ in range(int(sys.argv[2])):
        start = time.perf_counter()
        subprocess.run(["dig", "@127.0.0.1", "-p", sys.argv[3], "+tries=1", "+time=2", "-f",
                        names_file], stdout=subprocess.DEVNULL, check=True)
        times.append(1000 * (time.perf_counter() - start))
    return min(times)
best = best_dig(sys.argv[4])
# dig's own start-up is most of one run: the names asked eleven times over, less one run, give
# what ten more rounds of the 36 names cost it.
eleven = sys.argv[4] + ".11"
with open(sys.argv[4]) as names, open(eleven, "w") as out:
    out.write(names.read() * 11)
per_round = (best_dig(eleven) - best) / 10
print(f"36-name TXT scan: ours {ours_ms:.2f} ms; dig -f {best:.2f} ms for one run "
      f"({best / ours_ms:.2f}x), {per_round:.2f} ms a round without its start-up "
      f"({per_round / ours_ms:.2f}x; goal >= 2x)")
PY
