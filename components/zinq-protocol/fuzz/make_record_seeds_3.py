#!/usr/bin/python3
# Writes the seed inputs of the request-record fuzz targets (statement, graph store,
# transaction) and further query-stream seeds (fuzz/seeds/<target>/), made with cbor2 so that
# they also hold the forms our writers never emit. Run from this folder.
import os, cbor2
from cbor2 import CBORTag, undefined
d = cbor2.dumps
ws = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47"
did = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw"
def put(target, name, data):
    folder = os.path.join("seeds", target + "_fuzz")
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, name), "wb").write(data)
def indef_map(*pairs): return b"\xbf" + b"".join(d(k) + v for k, v in pairs) + b"\xff"

stmt = {"language": "Sparql", "query": "ASK {}", "branch": None, "reasoning": [], "limit": 0,
        "include_metadata": False}
put("statement", "minimal", d(stmt))
put("statement", "full", d(dict(stmt, branch="Feature/X", reasoning=["Rdfs", "Rdfs"], session_token="t",
    forwarded_api_key="k", format="Turtle", include_metadata=True, workspace_id=ws,
    trace_context={"trace_id": "a", "span_id": "b", "trace_flags": 1, "trace_state": "s"})))
put("statement", "branch_id", d(dict(stmt, branch="urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a48")))
put("statement", "tagged_indefinite", d(CBORTag(55799, {b"language": "Gql", b"query": "q", b"reasoning": b"",
    b"limit": CBORTag(2, b"\x01\x00")})) + b"\x00")
put("statement", "unknown_key", indef_map(("language", d("Cypher")), ("query", d("MATCH (n)")),
    ("reasoning", b"\x9f\xff"), ("limit", d(3)), ("later", d({"x": [1, [2, {"y": None}]]}))))

gsp = {"operation": "Get", "graph_iri": None, "content_type": None, "triples": None, "async_mode": False,
       "sync": True}
put("graph_store", "minimal", d(gsp))
put("graph_store", "put_full", d(dict(gsp, operation="Put", graph_iri="urn:ex:g", content_type="text/turtle",
    triples="<a> <b> <c> .", session_token="t", workspace_id=ws, source="f.ttl", target_branch="Main",
    async_mode=True, operation_id="op", forwarded_api_key="k", sync=False)))
put("graph_store", "bytes_keys", d({b"operation": CBORTag(6, "Delete"), b"graph_iri": undefined}))

put("transaction", "begin_map", d({"version": 1, "operation": {"Begin": {"workspace_id": ws, "target_branch": "Dev"}}}))
put("transaction", "begin_array", d({"version": 1, "operation": {"Begin": [ws]}, "session_token": "s"}))
put("transaction", "statement", d({"version": 2, "operation": {"Statement": [ws, "tx", "Sparql", "SELECT * {}"]}}))
put("transaction", "commit_bytes", d({b"version": CBORTag(2, b"\x07"), b"operation": {b"Commit": {b"workspace_id": ws, b"transaction_id": "t"}}}))
put("transaction", "rollback_indef", indef_map(("operation", d({"Rollback": [ws, "t"]})), ("version", d(1))))

rid = bytes(range(16))
put("query_stream", "end", d({"request_id": rid, "count": 7}))
put("query_stream", "hosted_mounted", d({"version": 1, "request_id": rid, "criteria": [{"HostedOn": did},
    {"HostedOn": "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"}, {"MountedIn": ws},
    {"HasId": ws}, {"HasMember": did}, {"OwnedBy": did}], "ttl": 9, "max_results": 65535}))
put("query_stream", "profile_seeded", d({"workspace_id": ws, "name": "w", "kind": "wallet", "seed_phrase": "abandon",
    "parent_id": ws, "last_seen": "2026-01-01T00:00:00.5+01:00", "retention_policy": {"OnDemand": {"idle_ttl": 900}}}))
