#!/usr/bin/env bash
# The catalog stores beside the same work done in Python in one run: python3-lmdb (one write
# transaction per put, no synchronous commits), python3-nacl (keyed BLAKE2b ids, XChaCha20-
# Poly1305 values) and python3-cbor2 (the records), with the environment flags ours uses (no
# synchronous commits, a writable map), on the very records our benchmark uses:
# 10,000 peer entries and 10,000 workspace profiles put and loaded whole (the peer load checks
# both keys of each entry as curve points, as ours does), and the node-query item decode
# beside cbor2.loads.
# Usage: catalog_compare.sh BENCH_BUILD_DIR
set -euo pipefail
build_dir=${1:-build-bench}
ours="$build_dir/components/zinq-node-catalog/zinq-node-catalog-bench"
python=/usr/bin/python3

if ! "$python" -c 'import lmdb, nacl, cbor2' 2> /dev/null; then
  echo "python3-lmdb, python3-nacl or python3-cbor2 not installed; skipping the catalog comparison"
  exit 0
fi
if [[ ! -x $ours ]]; then
  echo "missing $ours (build with -DZINQ_BUILD_BENCH=ON)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ZINQ_CATALOG_BENCH_DUMP=$tmp "$ours" --benchmark_format=json > "$tmp/ours.json"

"$python" - "$tmp" <<'PY'
import hashlib, json, os, struct, sys, time, timeit
import cbor2, lmdb
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_encrypt as seal,
                           crypto_aead_xchacha20poly1305_ietf_decrypt as unseal,
                           crypto_core_ed25519_is_valid_point as on_curve, randombytes)
folder = sys.argv[1]
ours = {b["name"]: b["items_per_second"] for b in json.load(open(os.path.join(folder, "ours.json")))["benchmarks"]}
enc, mac = bytes(range(32)), bytes(range(32, 64))

def frames(name):
    data, out, at = open(os.path.join(folder, name), "rb").read(), [], 0
    while at < len(data):
        (k,) = struct.unpack_from("<I", data, at); key = data[at + 4:at + 4 + k]; at += 4 + k
        (v,) = struct.unpack_from("<I", data, at); out.append((key.decode(), cbor2.loads(data[at + 4:at + 4 + v]))); at += 4 + v
    return out

B58 = {c: i for i, c in enumerate("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz")}
def did_key(text):
    n = 0
    for c in text[len("did:key:z"):]:
        n = n * 58 + B58[c]
    raw = n.to_bytes(34, "big")
    assert raw[:2] == b"\xed\x01"
    return raw[2:]

def put_all(path, table, records):
    env = lmdb.open(path, map_size=256 << 20, max_dbs=1, sync=False, metasync=False, writemap=True)
    db = env.open_db(table)
    start = time.perf_counter()
    for key, record in records:
        stored = hashlib.blake2b(key.encode(), digest_size=32, key=mac).digest()
        body = cbor2.dumps(record)
        nonce = randombytes(24)
        ad = b"zinq-catalog-v1" + table + b"\0" + stored
        value = b"\x01" + nonce + seal(len(key).to_bytes(4, "big") + key.encode() + body, ad, nonce, enc)
        with env.begin(write=True, db=db) as txn:
            txn.put(stored, value)
    elapsed = time.perf_counter() - start
    return env, db, len(records) / elapsed

def load_all(env, db, table, check_keys):
    start = time.perf_counter()
    out = []
    with env.begin(db=db) as txn:
        for stored, value in txn.cursor():
            ad = b"zinq-catalog-v1" + table + b"\0" + bytes(stored)
            plain = unseal(bytes(value[25:]), ad, bytes(value[1:25]), enc)
            n = int.from_bytes(plain[:4], "big")
            key = plain[4:4 + n].decode()
            record = cbor2.loads(plain[4 + n:])
            if check_keys:
                assert on_curve(did_key(key)) and on_curve(did_key(record["profile"]["node_id"]))
            out.append((key, record))
    out.sort(key=lambda kv: kv[0])
    return len(out) / (time.perf_counter() - start)

print("Catalog stores, records per second (same records, same sealing, one write transaction per put):")
print(f"  {'work':34} {'zinq':>12} {'python':>12} {'zinq/python':>12}")
rows = []
for name, table, check, put_bench, load_bench in (("peers.bin", b"peers", True, "BM_PutNodeEntries10000", "BM_LoadAllPeers10000"),
                                                  ("profiles.bin", b"workspaces", False, "BM_PutWorkspaceProfiles10000", "BM_LoadAllWorkspaces10000")):
    records = frames(name)
    path = os.path.join(folder, "py-" + table.decode())
    env, db, put_rate = put_all(path, table, records)
    load_rate = max(load_all(env, db, table, check) for _ in range(3))
    for label, bench, rate in ((f"put 10,000 {table.decode()}", put_bench, put_rate),
                               (f"load 10,000 {table.decode()}", load_bench, load_rate)):
        ours_rate = next(v for k, v in ours.items() if k.startswith(bench))
        print(f"  {label:34} {ours_rate:>12.0f} {rate:>12.0f} {ours_rate / rate:>12.2f}")
item = open(os.path.join(folder, "item.cbor"), "rb").read()
best = min(timeit.repeat(lambda: cbor2.loads(item), number=1000, repeat=5)) / 1000
ours_rate = next(v for k, v in ours.items() if k.startswith("BM_DecodeNodeQueryItem"))
print(f"  {'node-query item decode':34} {ours_rate:>12.0f} {1 / best:>12.0f} {ours_rate * best:>12.2f}")
PY
