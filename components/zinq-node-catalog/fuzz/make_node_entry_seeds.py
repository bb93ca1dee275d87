#!/usr/bin/python3
# Writes the seeds of the node-entry fuzz target (fuzz/seeds/node_entry_fuzz/) with cbor2:
# entries in the current form (with and without the optional entries, in another order, with
# byte-string keys and nulls), a bare profile, and a path type no reader takes. Run from this
# folder.
import os
import cbor2

PROFILE = {"node_id": "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK", "kind": "host",
           "name": "edge-one", "capabilities": ["Gql"], "supported_alpns": ["zinq/a"],
           "role_state": {"kind": "host"}, "up_since": "2026-12-17T11:13:56Z",
           "binary_version": "0.12.3", "build_number": 282, "addr": {"id": [0] * 32, "addrs": []}}
seeds = {
    "plain": {"profile": PROFILE, "last_heartbeat_seq": 7},
    "full": {"profile": PROFILE, "last_rtt": {"secs": 1, "nanos": 5}, "path_type": "Relay",
             "last_heartbeat_seq": 9},
    "reordered_nulls": {"path_type": None, "last_rtt": None, b"profile": PROFILE, "x": [1]},
    "bare_profile": PROFILE,
    "indirect": {"profile": PROFILE, "path_type": "Indirect"},
    "nanos_carry": {"profile": PROFILE, "last_rtt": {"secs": 2**64 - 1, "nanos": 999999999}},
}
folder = os.path.join("seeds", "node_entry_fuzz")
os.makedirs(folder, exist_ok=True)
for name, value in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(cbor2.dumps(value))
