# The frames a scripted node answers `zinq node ...` with, written with python3-cbor2 from the
# records' wire forms, and the reader of what the client sent.
# Usage: node_frames.py did I             -> the did:key of profile I
#        node_frames.py profiles N        -> hex of N node-query items, one per line, then the end
#        node_frames.py admin WHAT        -> hex of an AdminResponse (renamed, error, accepted)
#        node_frames.py logs              -> hex of a LogEventBatch with one warning
#        node_frames.py show FILE.cbor    -> the decoded request as JSON
import json
import sys

import cbor2
import nacl.signing

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def key_of(i):
    return nacl.signing.SigningKey(bytes([i + 1]) * 32).verify_key.encode()


def did_of(i):
    return "did:key:z" + base58(b"\xed\x01" + key_of(i))

REQUEST_ID = bytes(range(16))


def profile(i):
    return {
        "node_id": did_of(i),
        "kind": "host" if i % 2 == 0 else "zivurerav",
        "name": "node-%d" % i,
        "capabilities": ["Sparql"],
        "supported_alpns": ["zinq/node-query/1"],
        "role_state": {"kind": "host", "storage_pressure": "Low", "page_count": 0,
                       "dictionary_size": 0, "hosted_workspace_count": 0,
                       "loaded_workspace_count": 0, "estimated_memory_bytes": 0}
        if i % 2 == 0 else
        {"kind": "zivurerav", "block_count": 3, "total_bytes": 2048,
         "storage_metrics": {"data_dir_bytes": 2048, "disk_free_bytes": 1 << 30,
                             "disk_total_bytes": 1 << 32}},
        "up_since": "2026-01-01T00:00:00Z",
        "binary_version": "0.12.3",
        "build_number": 7,
        "addr": {"id": list(key_of(i)), "addrs": []},
    }



what = sys.argv[1]
if what == "did":
    print(did_of(int(sys.argv[2])))
elif what == "profiles":
    n = int(sys.argv[2])
    for i in range(n):
        print(cbor2.dumps({"request_id": REQUEST_ID, "profile": profile(i)}).hex())
    print(cbor2.dumps({"request_id": REQUEST_ID, "count": n}).hex())
elif what == "admin":
    answers = {
        "renamed": {"Renamed": {"name": "new-name"}},
        "error": {"Error": {"code": "INVALID_NAME", "message": "invalid node name: Bad Name"}},
        "accepted": "Accepted",
    }
    print(cbor2.dumps(answers[sys.argv[2]]).hex())
elif what == "logs":
    event = {
        "timestamp_us": 1766232000000000,
        "event": {"metadata": {"name": "event handler.rs:1", "target": "node::query",
                               "level": "Warn"},
                  "fields": [["message", {"Str": "slow query\x1b[31m red"}]]},
    }
    print(cbor2.dumps({"events": [event], "is_final": True}).hex())
elif what == "show":
    with open(sys.argv[2], "rb") as f:
        value = cbor2.load(f)

    def plain(v):
        if isinstance(v, bytes):
            return v.hex()
        if isinstance(v, dict):
            return {str(k): plain(x) for k, x in v.items()}
        if isinstance(v, list):
            return [plain(x) for x in v]
        return v

    print(json.dumps(plain(value), sort_keys=True))
