#!/usr/bin/python3
# Writes the workspace-request seeds of the workspace fuzz target (fuzz/seeds/workspace_fuzz/):
# one request per operation as the writer writes it, and the read-only forms of the golden
# table (array contents, tags, indefinite lengths, byte-string keys and names, unknown keys).
# The bytes come from tests/data/workspace_request_vectors.tsv, which cbor2 made. Run from
# this folder.
import os

VECTORS = os.path.join("..", "tests", "data", "workspace_request_vectors.tsv")
FORMS = ["content_indefinite_array", "content_indefinite_map", "tags_before_fields_values",
         "tagged_key", "byte_string_keys", "text_indefinite", "unknown_nested_around",
         "op_name_bytes", "op_tagged", "create_array_null_caller",
         "create_indefinite_array_then_token", "invite_array", "mount_array",
         "policy_on_demand_array", "policy_on_demand_bytes", "policy_tagged",
         "set_namespace_array", "apply_indefinite", "get_shape_array_null_branch",
         "request_byte_keys_unknown_nested", "request_indefinite", "op_bare_name_then_token",
         "set_namespace_indefinite_one"]

folder = os.path.join("seeds", "workspace_fuzz")
os.makedirs(folder, exist_ok=True)
for line in open(VECTORS):
    cols = line.rstrip("\n").split("\t")
    name = cols[0]
    if name.startswith("write_"):
        data = bytes.fromhex(cols[3])
        name = "request_" + name[len("write_"):]
    elif name in FORMS:
        data = bytes.fromhex(cols[1])
        name = "request_" + name
    else:
        continue
    open(os.path.join(folder, name), "wb").write(data)
