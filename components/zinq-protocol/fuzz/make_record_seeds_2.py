#!/usr/bin/python3
# Writes the seed inputs of the second set of record fuzz targets (fuzz/seeds/<target>/),
# made with cbor2 so that they also hold the forms our writers never emit. Run from this folder.
import os, cbor2
from cbor2 import CBORTag
d = cbor2.dumps
ws = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47"
def put(target, name, data):
    folder = os.path.join("seeds", target + "_fuzz")
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, name), "wb").write(data)
cid = bytes(range(32))
put("custody", "put_bytes", d({"operation": {"Put": {"cid": cid, "data": b"abc", "workspace_id": ws, "wallet_did": "did:key:z"}}}))
put("custody", "put_ints", d({"operation": {"Put": {"cid": list(cid), "data": [200, 1], "workspace_id": ws, "wallet_did": "w"}}}))
put("custody", "has_positional", d({"operation": {"Has": [cid, ws]}, "version": 1}))
put("custody", "pin_bignum", d({"operation": {"Pin": {"cid": cid, "wallet_did": "w", "duration_secs": CBORTag(2, b"\x01\x00")}}}))
put("custody", "offer", d({"operation": "Offer"}))
put("custody", "get_ok", d({"GetOk": {"data": [97, 98, 99]}}))
put("custody", "error", d({"Error": {"code": "BLOCK_NOT_FOUND", "message": "gone"}}))
put("custody", "usage", d({"UsageReport": [1, 2, 3, 4]}))
info = {"id": "t", "kind": "query", "status": "running", "progress": {"processed": 1, "total": None, "unit": "quads"},
        "phase": None, "timestamps": {"created_at": 1, "started_at": None, "completed_at": None},
        "origin": {"entrypoint": "quic"}, "error": None, "parent": None, "children": [], "visibility": "user",
        "estimated_duration_ms": None, "disconnect_policy": "persist",
        "retry_policy": {"retryable": False, "max_attempts": None, "backoff_ms": None}}
put("task", "request_list", d({"version": 1, "operation": {"op": "list", "status": {5: {}}, "limit": 3}}))
put("task", "request_get_late_tag", d({"version": 1, "operation": {"task_id": "t", "op": "get"}}))
put("task", "op_array", d(["subscribe", ["a", "b"], "trace"]))
put("task", "response_task", d({"version": 1, "result": {"type": "task", "task": info}}))
put("task", "response_list", d({"version": 1, "result": {"type": "task_list", "tasks": [info, dict(info, workspace_id="w")]}}))
put("task", "journal_entry", bytes.fromhex("bf") + d({"task_id": "t", "event": "progress", "processed": 3, "unit": "rows", "timestamp": 1, "seq": 2})[1:] + bytes.fromhex("ff"))
put("task", "event", d({"task_id": "t", "event_kind": "step", "timestamp": 3, "visibility": "operator"}))
put("results", "gsp", d({"success": True, "triples": None, "error": None, "created": False, "quad_count": 24, "branch_id": "b", "accepted": True, "has_stream_data": False}))
put("results", "gsp_minimal", d({"created": True, "success": False}))
put("results", "branch_list", d({"version": 1, "result": {"Ok": {"BranchList": [{"id": "i", "name": "n", "head": None, "state": "s", "created_at": "t", "parent": None}]}}}))
put("results", "transaction", d({"version": 1, "result": {"Ok": {"StatementResult": {"batch": {"variables": ["x"], "rows": [[None]], "has_more": False}}}}}))
put("results", "wallet", d({"Show": {"did": "d", "root_workspace_id": "r", "workspace_ids": ["a"]}}))
put("results", "chunk", d({"content_type": "text/csv", "data": b"abc", "has_more": False, "is_update": False}))
put("term", "literal", d({"Literal": {"datatype": "urn:ex:int", "value": "5"}}))
put("term", "lang", d({"LangLiteral": {"value": "", "lang": "en"}}))
put("term", "list", d([{"Iri": "urn:a"}, {"BlankNode": ""}]))
put("term", "bytes_name", bytes.fromhex("a143497269" + "6575726e3a61"))
profile = {"workspace_id": ws, "name": "w", "kind": "wallet", "visibility": "public", "owner_dids": ["did:key:a"],
           "caller_role": "Owner", "member_count": 2, "retention_policy": {"OnDemand": {"idle_ttl": 90}}, "source": "mdns",
           "last_seen": "2026-01-02T03:04:05Z", "page_count": 3, "branch_count": 1, "mount_count": 0, "is_active": True,
           "is_loaded": False, "seed_phrase": "abandon"}
put("workspace", "info", d({"version": 1, "operation": {"Info": {"workspace_id": ws}}}))
put("workspace", "list_default", d({"version": 1, "operation": {"List": {}}, "session_token": "t"}))
put("workspace", "apply", d({"version": 1, "operation": {"ApplyNamespaces": [ws, None, [{"prefix": "ex", "namespace": "n"}]]}}))
put("workspace", "ack", d({"version": 1, "result": {"Ok": "Ack"}}))
put("workspace", "detail", d({"version": 1, "result": {"Ok": {"WorkspaceDetail": profile}}}))
put("workspace", "list", d({"version": 1, "result": {"Ok": {"WorkspaceList": {"scope": "All", "active_workspace_id": None, "workspaces": [profile], "capabilities": {"supports_tree": True, "supports_mount_scope": False, "private_requires_auth": True}}}}}))
put("workspace", "ontologies", d({"version": 1, "result": {"Ok": {"OntologyRegistry": {"ontologies": [{"graph": "g", "ontology_iri": None, "prefix": None, "namespace": None, "classes": [{"iri": "c", "label": None, "comment": None, "super_classes": []}], "properties": [{"iri": "p", "kind": "Property", "label": None, "comment": None, "domain": None, "range": None}]}]}}}}))
put("workspace", "error", d({"version": 1, "result": {"Error": {"code": "c", "message": "m"}}}))
rid = bytes(range(16))
put("query_stream", "request", d({"version": 1, "request_id": rid, "criteria": ["IsPublic", {"HasKind": "wallet"}, {"HasTag": [1, {"x": None}]}, "Nope"], "ttl": 3, "max_results": 500}))
put("query_stream", "request_bare", d({"version": 1, "request_id": rid, "ttl": 0, "max_results": 0, "extra": 1}))
put("query_stream", "item", d({"request_id": rid, "profile": profile}))
put("query_stream", "criteria", d([{"MinPageCount": 2**64 - 1}, {"HostedOn": "n"}, {b"\xff\xfe": 1}]))
