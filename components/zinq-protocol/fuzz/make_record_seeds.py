#!/usr/bin/python3
# Writes the seed inputs of the record fuzz targets (fuzz/seeds/<target>/), made with cbor2
# so that they also hold the forms our writers never emit. Run from this folder.
import os, cbor2
from cbor2 import CBORTag
d = cbor2.dumps
ws = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47"
def put(target, name, data):
    folder = os.path.join("seeds", target + "_fuzz")
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, name), "wb").write(data)
put("admin_wallet", "destroy", d("Destroy"))
put("admin_wallet", "rename", d({"Rename": {"new_name": "Edge One"}}))
put("admin_wallet", "rename_array", d({"Rename": ["n"]}))
put("admin_wallet", "wallet_import", d({"operation": {"Import": {"mnemonic": "abandon ability", "name": None}}, "session_token": "t"}))
put("admin_wallet", "wallet_create_array", d({"operation": {"Create": [None]}}))
put("admin_wallet", "wallet_show", d({"operation": "Show", "session_token": None}))
cid = bytes(range(32))
put("replication", "push", d({"blocks": [{"cid": cid, "data": b"abc"}, {"cid": list(cid), "data": [1, 2]}]}))
put("replication", "push_empty_bytes", d({"blocks": b""}))
put("replication", "entry", d({"cid": cid, "data": b""}))
put("replication", "pull", d({"workspace_id": ws, "branch": "main", "head": cid, "block_count": CBORTag(2, b"\x05")}))
put("hosting_filter", "hosting_full", d({"workspace_id": ws, "node_id": "0" * 64, "node_name": "Edge One", "last_replicated": "2026-01-02T03:04:05.5+02:00", "is_loaded": True}))
put("hosting_filter", "hosting_did", d({"workspace_id": ws, "node_id": "did:key:z6MkeTG3bFFSLYVU7VqhgZxqr6YzpaGrQtFMh1uvqGy1vDnP"}))
put("hosting_filter", "filter", d({"caller_did": "did:key:anonymous", "scope": "Mine", "kinds": ["host_root", "wallet"]}))
put("namespace", "entry", d({"prefix": "ex", "namespace": "https://example.org/", "source": "WellKnown"}))
put("namespace", "suggestion", d({"namespace": "n", "suggested_prefix": "p", "iri_count": 2**64 - 1, "well_known": False}))
put("namespace", "stats", d({"namespace": "n", "kind": "Shape", "loaded": None, "predicate_count": 1, "subject_count": 2, "object_count": 3}))
put("listing", "capabilities", d({"supports_tree": True, "supports_mount_scope": False, "private_requires_auth": True}))
put("listing", "mount", d({"source_workspace_id": ws, "branch": "b", "mount_order": 2**32 - 1, "mount_type": "reference-data", "alias": None}))
put("listing", "tree", d({"id": ws, "name": "t", "parent_id": ws, "depth": 1}))
put("listing", "member", d({"did": "did:key:z", "role": "Owner", "state": "Active"}))
shape = {"id": "urn:ex:S", "targets": [{"Class": "urn:ex:C"}],
         "components": [{"Closed": [True, ["urn:ex:i"]]},
                        {"In": [{"Literal": {"value": "5", "datatype": "urn:ex:int"}}, {"LangLiteral": {"value": "chat", "lang": "fr"}}]},
                        {"QualifiedValueShape": {"shape": "urn:ex:Q", "min_count": 1, "max_count": None, "disjoint": False}},
                        {"Pattern": ["^a", "i"]}, {"NodeKind": "IriOrLiteral"}, {"MinInclusive": {"Iri": "urn:ex:x"}}],
         "property_shapes": ["urn:ex:P"], "deactivated": False, "severity": "Warning", "messages": ["m"]}
prop = {"id": "urn:ex:P", "path": {"Sequence": [{"Predicate": "urn:ex:a"}, {"Inverse": {"ZeroOrMore": {"Predicate": "urn:ex:b"}}}]},
        "components": [{"Equals": {"Alternative": [{"Predicate": "urn:ex:c"}]}}, {"LanguageIn": ["en"]}, {"UniqueLang": True}],
        "property_shapes": [], "deactivated": True, "severity": "Info", "name": "n", "description": None,
        "order": 2.5, "default_value": {"BlankNode": "b0"}, "messages": []}
key = {"target_class": "urn:ex:C", "properties": ["urn:ex:k"]}
put("shacl", "schema_maps", d({"node_shapes": {"urn:ex:S": shape}, "property_shapes": {"urn:ex:P": prop}, "identity_keys": [key]}))
put("shacl", "schema_lists", d({"node_shapes": [shape], "property_shapes": [prop], "identity_keys": [key]}))
put("shacl", "node_shape", d(shape))
put("shacl", "property_shape", d(prop))
put("shacl", "component_closed", d({"Closed": {"is_closed": True, "ignored_properties": []}}))
deep = {"Predicate": "urn:ex:p"}
for _ in range(250): deep = {"OneOrMore": deep}
put("shacl", "deep_path", d(deep))
