#!/usr/bin/python3
# Writes the seeds of the branch-records fuzz target (fuzz/seeds/branch_records_fuzz/) with
# cbor2: each record in its written form, with nulls, with byte-string keys and unknown keys,
# in another key order, and with a CID of the wrong length. The first byte picks the record.
# Run from this folder.
import os
import cbor2

WS = "urn:zinq:workspace:0f6b6c1e-8f5e-4b8e-9a55-3d2f1b6c7a10"
CID = bytes(range(32))
seeds = {
    "update": (0, {"workspace_id": WS, "branch": "main", "previous_head": CID, "new_head": CID}),
    "update_null": (0, {"workspace_id": WS, "branch": "main", "previous_head": None,
                        "new_head": CID}),
    "update_short_cid": (0, {"workspace_id": WS, "branch": "main", "new_head": CID[:31]}),
    "ack": (1, {"commit_cid": CID, "accepted": False, "reason": "fast-forward rejected",
                "peer_head": CID}),
    "ack_bytes_keys": (1, {b"accepted": True, b"commit_cid": CID, "x": [1, 2]}),
    "push": (2, {"blocks": [{"cid": CID, "data": b"abc"}, {"cid": CID, "data": b""}]}),
    "pull_request": (3, {"workspace_id": WS, "branch": "main", "since": None}),
    "pull_response": (4, {"block_count": 3, "head": CID, "branch": "main",
                          "workspace_id": WS}),
    "entry": (5, {"data": b"\x00\x01", "cid": CID}),
}
folder = os.path.join("seeds", "branch_records_fuzz")
os.makedirs(folder, exist_ok=True)
for name, (kind, value) in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes([kind]) + cbor2.dumps(value))
