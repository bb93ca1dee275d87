#!/usr/bin/python3
# Writes the seeds of the node-query fuzz target (fuzz/seeds/node_query_fuzz/) with cbor2:
# requests with and without criteria (every criterion form, an unknown name), an item, ends,
# byte-string keys, tags and indefinite lengths. Run from this folder.
import os
import cbor2

R = bytes(range(16))
PEER = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"
PROFILE = {"node_id": PEER, "kind": "host", "name": "edge-one", "capabilities": ["Gql"],
           "supported_alpns": ["zinq/a"], "role_state": {"kind": "host"},
           "up_since": "2026-12-17T11:13:56Z", "binary_version": "0.12.3", "build_number": 282,
           "addr": {"id": [0] * 32, "addrs": []}}
CRITERIA = ["IsHost", "IsGateway", "IsZivurerav", "RandomSample", "Unknown", "IsBlue",
            {"HasCapability": "Sparql"}, {"MaxStoragePressure": "Medium"}, {"MinPageCount": 100},
            {"BinaryVersionPrefix": "0.12"}, {"SupportsAlpn": "zinq/a"},
            {"HostsWorkspace": "urn:zinq:workspace:0b8f8c7e-2d4a-4b6e-9a51-3c2f1d0e9a01"},
            {"OwnedBy": PEER}, {"HasName": "Edge One"},
            {"HasAnyNodeId": [PEER, "1" * 64]}, {"Whatever": [1, 2]}]
seeds = {
    "request_plain": {"version": 1, "request_id": R, "ttl": 3, "max_results": 50},
    "request_all_criteria": {"version": 1, "request_id": R, "criteria": CRITERIA, "ttl": 255,
                             "max_results": 65535},
    "request_byte_keys": {b"version": 1, b"request_id": R, b"ttl": 0, b"max_results": 0, "x": None},
    "request_tagged": cbor2.CBORTag(55799, {"version": 1, "request_id": R, "ttl": 1, "max_results": 1}),
    "item": {"request_id": R, "profile": PROFILE},
    "end": {"request_id": R, "count": 7},
}
folder = os.path.join("seeds", "node_query_fuzz")
os.makedirs(folder, exist_ok=True)
for name, value in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(cbor2.dumps(value))
# An indefinite-length request.
with open(os.path.join(folder, "request_indefinite"), "wb") as f:
    body = b"".join(cbor2.dumps(k) + cbor2.dumps(v) for k, v in
                    {"version": 1, "request_id": R, "criteria": ["IsHost"], "ttl": 2, "max_results": 9}.items())
    f.write(b"\xbf" + body + b"\xff")
