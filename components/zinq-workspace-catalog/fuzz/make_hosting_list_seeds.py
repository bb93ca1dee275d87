#!/usr/bin/python3
# Writes the seeds of the hosting-list fuzz target (fuzz/seeds/hosting_list_fuzz/) with cbor2:
# hosting lists (both node id forms, names, times, an empty list, a bad element) and stored
# profiles. Run from this folder.
import os
import cbor2

W = "urn:zinq:workspace:0b8f8c7e-2d4a-4b6e-9a51-3c2f1d0e9a01"
PEER = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"
seeds = {
    "list_two": [{"workspace_id": W, "node_id": PEER, "node_name": "Edge One",
                  "last_replicated": "2025-03-01T10:00:00+02:00", "is_loaded": True},
                 {"workspace_id": W, "node_id": "1" * 64}],
    "list_empty": [],
    "list_bad_element": [{"workspace_id": W, "node_id": PEER}, 5],
    "profile_full": {"workspace_id": W, "name": "Research", "kind": "wallet", "visibility": "public",
                     "owner_dids": [PEER], "caller_role": "Owner", "member_count": 3,
                     "join_policy": "AutoJoinRead", "retention_policy": {"OnDemand": {"idle_ttl": 300}},
                     "source": "dns", "last_seen": "2026-12-17T11:13:56.120Z",
                     "last_verified": "2026-12-17T11:13:56.000001Z", "page_count": 9, "branch_count": 1,
                     "mount_count": 2, "is_active": True, "is_loaded": False, "parent_id": W,
                     "seed_phrase": "never stored"},
    "profile_minimal_bytes": {b"workspace_id": W, b"name": "", b"kind": "derived", "x": None},
}
folder = os.path.join("seeds", "hosting_list_fuzz")
os.makedirs(folder, exist_ok=True)
for name, value in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(cbor2.dumps(value))
