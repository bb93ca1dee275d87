#!/usr/bin/env bash
# The session handshake's node-side work beside OpenSSL's own Ed25519 verify rate (the floor
# the handshake cannot beat: one verify each), and the result-batch encoder beside
# python3-cbor2 encoding the same 100,000 rows in the same 10 batches, and workspace Info
# requests beside an echo service over the same loopback endpoints, and blob puts, gets and a
# download body beside a bare stream of the same bytes on the same endpoints.
# Usage: compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-network/zinq-network-bench"
if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$ours" --benchmark_format=json --benchmark_min_time=2 > "$tmp/ours.json"

verify=$(openssl speed -seconds 3 ed25519 2>/dev/null | awk '/EdDSA \(Ed25519\)/ {v=$NF} END {print v}')
/usr/bin/python3 - "$tmp/ours.json" "$verify" <<'PY'
import json, sys, time
import cbor2
data = json.load(open(sys.argv[1]))
verify = float(sys.argv[2]) if sys.argv[2] else 0.0
rate = {b['name']: b.get('items_per_second', 0) for b in data['benchmarks']}
work = rate.get('BM_HandshakeNodeWork', 0)
print(f"handshake node work: {work:,.0f}/s   openssl ed25519 verify: {verify:,.0f}/s   ratio {work / verify if verify else 0:.2f} (floor 0.8)")
for name in ('BM_HandshakesOverLoopback/1/real_time', 'BM_HandshakesOverLoopback/16/real_time'):
    print(f"{name}: {rate.get(name, 0):,.0f} handshakes/s")
for n in (1, 32):
    info = rate.get(f'BM_WorkspaceInfoOverLoopback/{n}/real_time', 0)
    echo = rate.get(f'BM_EchoOverLoopback/{n}/real_time', 0)
    print(f"workspace Info, {n} in flight: {info:,.0f}/s   echo: {echo:,.0f}/s   ratio {info / echo if echo else 0:.2f} (floor 0.8)")
ours = next(b['bytes_per_second'] for b in data['benchmarks'] if b['name'] == 'BM_StatementBatchEncode')
rows = [["http://example.org/s%d" % i, "http://example.org/p", None if i % 5 == 0 else '"literal %d"' % i] for i in range(100000)]
batches = [{'variables': ['s', 'p', 'o'], 'rows': rows[k:k + 10000], 'has_more': k + 10000 < len(rows)} for k in range(0, len(rows), 10000)]
best = 0.0
for _ in range(5):
    start = time.perf_counter()
    size = sum(len(cbor2.dumps(b)) for b in batches)
    best = max(best, size / (time.perf_counter() - start))
print(f"result batches: ours {ours / 1e6:,.1f} MB/s   cbor2.dumps {best / 1e6:,.1f} MB/s   ratio {ours / best:.2f} (floor 1.0)")
mbps = {b['name']: b.get('bytes_per_second', 0) / 1e6 for b in data['benchmarks']}
for size, label in ((1 << 20, '1 MiB'), (16 << 20, '16 MiB')):
    bare = mbps.get(f'BM_BareStream/{size}/real_time', 0)
    for kind in ('BlobPut', 'BlobGet'):
        got = mbps.get(f'BM_{kind}/{size}/real_time', 0)
        print(f"{kind} {label}: {got:,.0f} MB/s   bare stream: {bare:,.0f} MB/s   ratio {got / bare if bare else 0:.2f} (floor 0.7)")
bare = mbps.get(f'BM_BareStream/{16 << 20}/real_time', 0)
got = mbps.get(f'BM_DownloadBody/{16 << 20}/real_time', 0)
print(f"download body 16 MiB: {got:,.0f} MB/s   bare stream: {bare:,.0f} MB/s   ratio {got / bare if bare else 0:.2f} (floor 0.7)")
PY
