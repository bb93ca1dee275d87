#!/usr/bin/python3
# Writes the seed inputs of the blob and download fuzz target (fuzz/seeds/blob_download_fuzz/),
# made with cbor2 so that they also hold the forms our writers never emit. Run from this folder.
import os, cbor2
from cbor2 import CBORTag
d = cbor2.dumps
ws = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47"
cid = "ab" * 32
def put(name, data):
    folder = os.path.join("seeds", "blob_download_fuzz")
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, name), "wb").write(data)
put("blob_get_map", d({"version": 1, "operation": {"Get": {"cid": cid, "filename": None, "content_type": "text/plain"}}}))
put("blob_get_array", d({"version": 2, "operation": {"Get": [cid, None, None]}}))
put("blob_get_workspace", d({"version": 3, "operation": {"Get": [cid, "a", "b", ws]}, "session_token": "t"}))
put("blob_put_array", d({"version": 1, "operation": {"Put": ["ct", "fn", None]}}))
put("blob_put_bytes_keys", d({b"version": 9, b"operation": {b"Put": {b"workspace_id": ws}}}))
put("blob_put_tagged", d(CBORTag(55799, {"version": 1, "operation": {"Put": [None, None, ws]}})))
put("blob_get_ok", d({"version": 7, "result": {"GetOk": {"cid": cid, "size": 5, "content_type": "x/y", "filename": "f"}}}))
put("blob_put_ok", d({"version": 7, "result": {"PutOk": {"cid": cid, "size": 0}}}))
put("blob_error", d({"version": 1, "result": {"Error": {"code": "NOT_FOUND", "message": "blob not found"}}}))
put("download_workspace", d({"workspace_id": ws, "scope": "Workspace", "format": "NTriples"}))
put("download_branch", d({"workspace_id": ws, "scope": {"Branch": "Main"}, "format": b"NQuads", "session_token": "t"}))
put("download_branch_id", d({"workspace_id": "w", "scope": {"Branch": "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b01"}, "format": "Trig"}))
put("download_response", d({"success": False, "content_type": "", "error": "expected DownloadRequest, got BranchUpdate"}))
