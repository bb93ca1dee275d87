#!/usr/bin/python3
# Writes the seeds of the logs fuzz target (fuzz/seeds/logs_fuzz/) with cbor2: logs requests
# as clients write them and in the forms a reader must also take or refuse (indefinite maps,
# nulls, unknown keys, lower-case levels, negative tails, a repeated key), event batches and
# admin answers. Run from this folder.
import os, cbor2
d = cbor2.dumps
folder = os.path.join("seeds", "logs_fuzz")
os.makedirs(folder, exist_ok=True)
def put(name, data):
    open(os.path.join(folder, name), "wb").write(data)
def indefinite(pairs):
    return b"\xbf" + b"".join(d(k) + d(v) for k, v in pairs) + b"\xff"
put("request_nulls", d({"follow": False, "tail": None, "since": None, "level": None, "target_filter": None}))
put("request_full", d({"follow": True, "tail": 10, "since": -5, "level": "Error", "target_filter": "zinq_network",
                      "session_token": "t"}))
put("request_indefinite", indefinite([("level", "Warn"), ("follow", False), ("extra", [1, {"a": None}])]))
put("request_lower_level", d({"follow": False, "level": "info"}))
put("request_negative_tail", d({"follow": False, "tail": -1}))
put("request_big_since", d({"follow": False, "since": 2**63}))
put("request_twice", indefinite([("follow", False), ("follow", True)]))
put("request_no_follow", d({"tail": 3}))
event = {"timestamp_us": 1780000000000000,
         "event": {"metadata": {"name": "event a.rs:1", "target": "zinq_host", "level": "Info", "file": "a.rs",
                                "line": 1, "module_path": "zinq_host"},
                   "fields": [["message", {"Str": "hi"}], ["n", {"I64": -1}], ["u", {"U64": 2**64 - 1}],
                              ["b", {"Bool": True}], ["d", {"Debug": "Some(1)"}]]},
         "spans": [{"name": "request", "fields": [{"key": "id", "value": "r1"}]}],
         "trace_id": "0123456789abcdef0123456789abcdef"}
put("batch_one", d({"events": [event], "is_final": True}))
put("batch_empty", d({"events": [], "is_final": False}))
put("admin_accepted", d("Accepted"))
put("admin_renamed", d({"Renamed": {"name": "edge-one"}}))
put("admin_error", d({"Error": {"code": "UNAUTHORIZED", "message": "no"}}))
