#!/usr/bin/python3
# Writes the seeds of the branch management fuzz target (fuzz/seeds/branch_mgmt_fuzz/): every
# operation as the client writes it, the read-only forms (arrays with nulls, byte-string keys,
# tags, indefinite lengths) and each response payload. Run from this folder.
import os
import cbor2
from cbor2 import CBORTag

W = 'urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01'
B = 'urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b01'
H = '6b9c0e1f' * 8
def req(op, **extra):
    d = {'version': 1, 'operation': op}
    d.update(extra)
    return cbor2.dumps(d)
def resp(result):
    return cbor2.dumps({'version': 1, 'result': result})
entry = {'id': B, 'name': 'feature', 'head': None, 'state': 'Active',
         'created_at': '2026-12-19T14:20:01.120+00:00', 'parent': None}
seeds = {
    'list': req({'List': {'workspace_id': W}}, session_token='tok'),
    'create': req({'Create': {'workspace_id': W, 'name': 'feature', 'parent': None}}),
    'create_array': req({'Create': [W, None, B]}),
    'get': req({'Get': {'workspace_id': W, 'branch_ref': 'Main'}}),
    'delete': req({'Delete': {'workspace_id': W, 'name': 'old'}}),
    'merge': req({'Merge': {'workspace_id': W, 'source_ref': B, 'target': None}}),
    'byte_keys_tagged': cbor2.dumps(CBORTag(55799, {b'version': 1, b'operation': {b'List': [W]}})),
    'indefinite': b'\xbf' + cbor2.dumps('version') + b'\x01' + cbor2.dumps('operation') +
                  b'\xa1' + cbor2.dumps('Get') + b'\x9f' + cbor2.dumps(W) + cbor2.dumps('main') + b'\xff\xff',
    'ack': resp({'Ok': 'Ack'}),
    'list_answer': resp({'Ok': {'BranchList': [entry]}}),
    'detail': resp({'Ok': {'BranchDetail': {'id': B, 'name': 'feature', 'head': H, 'parent': B,
                                            'state': 'Sealed', 'created_at': 't', 'updated_at': 'u'}}}),
    'created': resp({'Ok': {'Created': {'id': B, 'name': 'f', 'head': None, 'parent': None}}}),
    'merged': resp({'Ok': {'Merged': {'merge_commit': H, 'target_head': H}}}),
    'error_array': resp({'Error': ['NOT_FOUND', 'workspace not found']}),
}
folder = os.path.join('seeds', 'branch_mgmt_fuzz')
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    open(os.path.join(folder, name), 'wb').write(data)
