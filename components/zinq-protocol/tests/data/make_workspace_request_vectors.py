#!/usr/bin/python3
# Golden vectors of the workspace request, made with cbor2 (Debian python3-cbor2) so that the
# expected bytes come from outside our codec.
#
#   make_workspace_request_vectors.py            prints workspace_request_vectors.tsv
#   make_workspace_request_vectors.py --check    reads "name hex" lines of our written bytes
#                                                and prints "ok name" or "bad name" for each
#
# A vector line is tab-separated: the case's name, the input as hex, then either "ok", the
# request as the writer must write it (hex) and the same as JSON, or "error" and the exact
# message. Every input is a whole request; most put their case into the operation.
import json
import sys

import cbor2

W = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47"
W2 = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a49"
WALLET = "urn:zinq:wallet:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47"
BRANCH = "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a48"
DID = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw"
FILTER = {"caller_did": "did:key:anonymous", "scope": "All"}

NAMES = ["List", "Info", "Create", "Delete", "Invite", "Members", "AcceptInvite",
         "DeclineInvite", "Suspend", "Reactivate", "Revoke", "RotateKey", "Owner", "Rename",
         "SetRetention", "Load", "Unload", "Hosts", "Mount", "Unmount", "ListMounts", "Tree",
         "ListNamespaces", "SetNamespace", "DeleteNamespace", "ScanNamespaces",
         "ApplyNamespaces", "NamespaceStats", "ListShapes", "GetShape", "ListOntologies",
         "GetOntology"]
ONE_OF = "one of " + ", ".join("`%s`" % n for n in NAMES)
KINDS = "one of `workspace`, `wallet`, `system`, `host_root`, `derived`"
BAD_PREFIX = "invalid workspace_id: expected urn:zinq:{workspace,wallet,host,system,derived}:<uuid> (got: %s)"
BAD_UUID = "invalid workspace_id: invalid UUID after prefix (got: %s)"


def d(value):
    return cbor2.dumps(value)


def indef_map(*entries):
    return b"\xbf" + b"".join(k + v for k, v in entries) + b"\xff"


def indef_array(*items):
    return b"\x9f" + b"".join(items) + b"\xff"


def tag(number, inner):
    """The encoded item `inner` behind the tag `number`."""
    return d(cbor2.CBORTag(number, None))[:-1] + inner


def request(op_bytes, tail=b""):
    """A request map holding `op_bytes` as its operation, then the entries in `tail`."""
    count = 2 + (1 if tail else 0)
    return bytes([0xa0 | count]) + d("version") + d(1) + d("operation") + op_bytes + tail


def op(name, content_bytes):
    return b"\xa1" + d(name) + content_bytes


def canonical(operation, token=None):
    r = {"version": 1, "operation": operation}
    if token is not None:
        r["session_token"] = token
    return r


cases = []


def ok(name, input_bytes, expected):
    cases.append((name, input_bytes, ("ok", expected)))


def err(name, input_bytes, message):
    cases.append((name, input_bytes, ("error", message)))


def ok_op(name, op_bytes, operation):
    ok(name, request(op_bytes), canonical(operation))


def err_op(name, op_bytes, message):
    err(name, request(op_bytes), message)


def sv(variant, count):
    return "struct variant WorkspaceOperation::%s with %d element%s" % (
        variant, count, "" if count == 1 else "s")


# --- The operation item and its name --------------------------------------------------------
info_w = {"Info": {"workspace_id": W}}
err_op("op_two_entries", d({"Info": {"workspace_id": W}, "Load": {"workspace_id": W}}),
       "invalid type: map, expected enum")
err_op("op_indefinite_map", indef_map((d("Info"), d({"workspace_id": W}))),
       "invalid type: map, expected enum")
err_op("op_empty_map", d({}), "invalid type: map, expected enum")
err_op("op_array", d(["Info", {"workspace_id": W}]), "invalid type: sequence, expected enum")
err_op("op_integer", d(1), "invalid type: integer `1`, expected enum")
err_op("op_null", d(None), "invalid type: null, expected enum")
err_op("op_bare_name_last", d("Info"),
       "invalid type: unit variant, expected struct variant WorkspaceOperation::Info")
err("op_bare_name_then_token", request(d("Info"), d("session_token") + d("t")),
    "invalid type: unit variant, expected struct variant WorkspaceOperation::Info")
err_op("op_name_case", d({"info": {"workspace_id": W}}),
       "unknown variant `info`, expected " + ONE_OF)
err_op("op_name_list_lower", d({"list": {}}), "unknown variant `list`, expected " + ONE_OF)
ok_op("op_name_bytes", d({b"List": {}}), {"List": {"filter": FILTER}})
err_op("op_name_bad_utf8_bytes", d({b"\xffInfo": {}}),
       "unknown variant `\ufffdInfo`, expected " + ONE_OF)
err_op("op_name_integer", d({0: {"workspace_id": W}}),
       "invalid type: integer `0`, expected str or bytes")
err_op("op_name_indefinite_text", b"\xa1\x7f\x64Info\xff" + d({"workspace_id": W}),
       "invalid type: string, expected str or bytes")
ok_op("op_tagged", tag(55799, d(info_w)), info_w)

# --- The variant's content -------------------------------------------------------------------
err_op("content_bytes", op("Info", d(b"\x00")),
       "invalid type: byte array, expected struct variant WorkspaceOperation::Info")
err_op("content_text", op("Info", d(W)),
       'invalid type: string "%s", expected struct variant WorkspaceOperation::Info' % W)
err_op("content_null", op("Info", d(None)),
       "invalid type: Option value, expected struct variant WorkspaceOperation::Info")
err_op("content_undefined", op("Create", d(cbor2.undefined)),
       "invalid type: Option value, expected struct variant WorkspaceOperation::Create")
err_op("content_tagged_map", op("Info", tag(1, d({"workspace_id": W}))),
       "invalid type: enum, expected struct variant WorkspaceOperation::Info")
err_op("content_simple", op("Info", b"\xf0"), "invalid type: simple, expected known simple value")
err_op("content_integer", op("Info", d(7)),
       "invalid type: integer `7`, expected struct variant WorkspaceOperation::Info")
err_op("content_boolean", op("Info", d(True)),
       "invalid type: boolean `true`, expected struct variant WorkspaceOperation::Info")
err_op("content_float", op("Info", d(1.5)),
       "invalid type: floating point `1.5`, expected struct variant WorkspaceOperation::Info")
ok_op("content_indefinite_map", op("Info", indef_map((d("workspace_id"), d(W)))), info_w)
ok_op("content_indefinite_array", op("Info", indef_array(d(W))), info_w)
err_op("content_array_too_long", op("Info", d([W, "x"])),
       "invalid length 2, expected " + sv("Info", 1))
err_op("content_indefinite_array_too_long", op("Rename", indef_array(d(W), d("n"), d("x"))),
       "invalid length 3, expected " + sv("Rename", 2))
ok_op("tags_before_fields_values", op("Rename", d({"workspace_id": cbor2.CBORTag(32, W),
                                                   "new_name": cbor2.CBORTag(7, "n")})),
      {"Rename": {"workspace_id": W, "new_name": "n"}})
ok_op("tagged_key", op("Info", b"\xa1" + tag(6, d("workspace_id")) + d(W)), info_w)
ok_op("byte_string_keys", op("Rename", d({b"new_name": "n", b"workspace_id": W})),
      {"Rename": {"workspace_id": W, "new_name": "n"}})
err_op("key_integer", op("Info", d({1: W})), "invalid type: integer `1`, expected str or bytes")
ok_op("text_indefinite", op("Rename", b"\xa2" + d("workspace_id") + d(W) + d("new_name")
                            + b"\x7f\x62ab\x61c\xff"),
      {"Rename": {"workspace_id": W, "new_name": "abc"}})
nested = {"a": {"b": {"c": [1, {"d": {}}]}}}
ok_op("unknown_nested_around", op("Rename", b"\xa5" + d("x") + d(nested) + d("workspace_id") + d(W)
                                  + d("y") + d(nested) + d("new_name") + d("n") + d("z") + d(nested)),
      {"Rename": {"workspace_id": W, "new_name": "n"}})

# --- List, Info, Create, Delete, RotateKey, Owner, Rename --------------------------------------
ok_op("list_empty_map", op("List", d({})), {"List": {"filter": FILTER}})
ok_op("list_empty_array", op("List", d([])), {"List": {"filter": FILTER}})
ok_op("list_filter_kinds", op("List", d({"filter": {"kinds": ["wallet"], "caller_did": DID,
                                                    "scope": "Mine"}})),
      {"List": {"filter": {"caller_did": DID, "scope": "Mine", "kinds": ["wallet"]}}})
err_op("list_filter_null", op("List", d({"filter": None})), "invalid type: null, expected map")
err_op("list_filter_no_caller", op("List", d({"filter": {"scope": "All"}})),
       "missing field `caller_did`")
err_op("list_filter_array", op("List", d({"filter": ["did:key:anonymous"]})),
       "invalid type: sequence, expected map")
ok_op("create_only_name", op("Create", d({"name": "n"})),
      {"Create": {"name": "n", "workspace_type": "workspace"}})
ok_op("create_caller_null", op("Create", d({"name": "n", "caller_did": None})),
      {"Create": {"name": "n", "workspace_type": "workspace"}})
ok_op("create_caller_undefined", op("Create", d({"name": "n", "caller_did": cbor2.undefined})),
      {"Create": {"name": "n", "workspace_type": "workspace"}})
ok_op("create_full", op("Create", d({"caller_did": DID, "workspace_type": "derived", "name": "n"})),
      {"Create": {"name": "n", "workspace_type": "derived", "caller_did": DID}})
err_op("create_no_name", op("Create", d({"workspace_type": "wallet", "caller_did": DID})),
       "missing field `name`")
ok_op("create_array_one", op("Create", d(["n"])),
      {"Create": {"name": "n", "workspace_type": "workspace"}})
ok_op("create_array_null_caller", op("Create", d(["n", "system", None])),
      {"Create": {"name": "n", "workspace_type": "system"}})
err_op("create_array_empty", op("Create", d([])), "invalid length 0, expected " + sv("Create", 3))
ok("create_indefinite_array_then_token",
   request(op("Create", indef_array(d("n"))), d("session_token") + d("tok")),
   canonical({"Create": {"name": "n", "workspace_type": "workspace"}}, "tok"))
err_op("create_type_host", op("Create", d({"name": "n", "workspace_type": "host"})),
       "unknown variant `host`, expected " + KINDS)
err_op("create_type_capital", op("Create", d({"name": "n", "workspace_type": "Workspace"})),
       "unknown variant `Workspace`, expected " + KINDS)
err_op("create_type_integer", op("Create", d({"name": "n", "workspace_type": 1})),
       "invalid type: integer `1`, expected enum")
ok_op("create_type_wallet", op("Create", d({"name": "n", "workspace_type": "wallet"})),
      {"Create": {"name": "n", "workspace_type": "wallet"}})
err_op("create_capital_key", op("Create", d({"Name": "n"})), "missing field `name`")
err_op("create_name_integer", op("Create", d({"name": 5})),
       "invalid type: integer `5`, expected string")
err_op("rename_empty_map", op("Rename", d({})), "missing field `workspace_id`")
err_op("rename_only_id", op("Rename", d({"workspace_id": W})), "missing field `new_name`")
err_op("rename_array_one", op("Rename", d([W])), "invalid length 1, expected " + sv("Rename", 2))
ok_op("rename_array", op("Rename", d([W, "n"])), {"Rename": {"workspace_id": W, "new_name": "n"}})
err_op("info_array_empty", op("Info", d([])), "invalid length 0, expected " + sv("Info", 1))
err_op("delete_name_not_id", op("Delete", d({"workspace_id": "my-workspace"})),
       BAD_PREFIX % "my-workspace")
err_op("info_duplicate_equal", op("Info", b"\xa2" + d("workspace_id") + d(W) + d("workspace_id") + d(W)),
       "duplicate field `workspace_id`")
err_op("info_id_bytes", op("Info", d({"workspace_id": W.encode()})),
       "invalid type: bytes, expected string")
err_op("info_branch_urn", op("Info", d({"workspace_id": BRANCH})), BAD_PREFIX % BRANCH)
ok_op("info_wallet_id", op("Info", d({"workspace_id": WALLET})), {"Info": {"workspace_id": WALLET}})
ok_op("rotate_key", op("RotateKey", d([W])), {"RotateKey": {"workspace_id": W}})
ok_op("owner", op("Owner", d({"workspace_id": W})), {"Owner": {"workspace_id": W}})

# --- Membership --------------------------------------------------------------------------------
invite = {"Invite": {"workspace_id": W, "invitee_did": DID, "role": "Writer"}}
ok_op("invite_reordered", op("Invite", d({"role": "Writer", "invitee_did": DID, "workspace_id": W})),
      invite)
ok_op("invite_array", op("Invite", d([W, DID, "Writer"])), invite)
ok_op("members_extra_target", op("Members", d({"workspace_id": W, "target_did": DID})),
      {"Members": {"workspace_id": W}})
err_op("invite_role_twice", op("Invite", b"\xa4" + d("workspace_id") + d(W) + d("invitee_did") + d(DID)
                               + d("role") + d("Admin") + d("role") + d("Admin")),
       "duplicate field `role`")
err_op("invite_only_id", op("Invite", d({"workspace_id": W})), "missing field `invitee_did`")
err_op("invite_no_id", op("Invite", d({"invitee_did": DID, "role": "Admin"})),
       "missing field `workspace_id`")
err_op("suspend_capital_target", op("Suspend", d({"workspace_id": W, "Target_did": DID})),
       "missing field `target_did`")
err_op("invite_array_two", op("Invite", d([W, DID])), "invalid length 2, expected " + sv("Invite", 3))
err_op("accept_array_empty", op("AcceptInvite", d([])),
       "invalid length 0, expected " + sv("AcceptInvite", 1))
ok_op("decline", op("DeclineInvite", d({"workspace_id": W})), {"DeclineInvite": {"workspace_id": W}})
ok_op("revoke_array", op("Revoke", d([W, DID])), {"Revoke": {"workspace_id": W, "target_did": DID}})
ok_op("reactivate", op("Reactivate", d({"target_did": DID, "workspace_id": W})),
      {"Reactivate": {"workspace_id": W, "target_did": DID}})
err_op("members_bad_uuid", op("Members", d({"workspace_id": "urn:zinq:workspace:nope"})),
       BAD_UUID % "urn:zinq:workspace:nope")
ok_op("invite_role_upper", op("Invite", d({"workspace_id": W, "invitee_did": DID, "role": "ADMIN"})),
      {"Invite": {"workspace_id": W, "invitee_did": DID, "role": "ADMIN"}})
ok_op("invite_role_unknown", op("Invite", d({"workspace_id": W, "invitee_did": "alice",
                                             "role": "superuser"})),
      {"Invite": {"workspace_id": W, "invitee_did": "alice", "role": "superuser"}})
err_op("invite_role_integer", op("Invite", d({"workspace_id": W, "invitee_did": DID, "role": 2})),
       "invalid type: integer `2`, expected string")
err_op("suspend_target_null", op("Suspend", d({"workspace_id": W, "target_did": None})),
       "invalid type: null, expected string")

# --- Residency and mounts ----------------------------------------------------------------------
mount = {"Mount": {"wallet_id": WALLET, "child_workspace_id": W}}
ok_op("mount_reordered", op("Mount", d({"child_workspace_id": W, "wallet_id": WALLET})), mount)
ok_op("mount_array", op("Mount", d([WALLET, W])), mount)
err_op("mount_empty", op("Mount", d({})), "missing field `wallet_id`")
err_op("mount_only_wallet", op("Mount", d({"wallet_id": WALLET})), "missing field `child_workspace_id`")
err_op("mount_array_one", op("Mount", d([WALLET])), "invalid length 1, expected " + sv("Mount", 2))
err_op("mount_workspace_key", op("Mount", d({"workspace_id": W, "wallet_id": WALLET})),
       "missing field `child_workspace_id`")
ok_op("unmount_array", op("Unmount", d([WALLET, W])),
      {"Unmount": {"wallet_id": WALLET, "child_workspace_id": W}})
ok_op("mount_wallet_of_kind_workspace", op("Mount", d({"wallet_id": W2, "child_workspace_id": W})),
      {"Mount": {"wallet_id": W2, "child_workspace_id": W}})
err_op("mount_wallet_bad_uuid", op("Mount", d({"wallet_id": "urn:zinq:wallet:xyz",
                                               "child_workspace_id": W})),
       BAD_UUID % "urn:zinq:wallet:xyz")
err_op("mount_child_plain", op("Mount", d({"wallet_id": WALLET, "child_workspace_id": "ws-1"})),
       BAD_PREFIX % "ws-1")
err_op("retention_empty", op("SetRetention", d({})), "missing field `workspace_id`")
err_op("retention_only_id", op("SetRetention", d({"workspace_id": W})), "missing field `policy`")
err_op("retention_array_one", op("SetRetention", d([W])),
       "invalid length 1, expected " + sv("SetRetention", 2))
err_op("unload_array_empty", op("Unload", d([])), "invalid length 0, expected " + sv("Unload", 1))
ok_op("load_extra_policy", op("Load", d({"workspace_id": W, "policy": "AlwaysLoaded"})),
      {"Load": {"workspace_id": W}})
ok_op("hosts", op("Hosts", d({"workspace_id": W})), {"Hosts": {"workspace_id": W}})
ok_op("list_mounts", op("ListMounts", d([W])), {"ListMounts": {"workspace_id": W}})
ok_op("tree", op("Tree", d({"workspace_id": WALLET})), {"Tree": {"workspace_id": WALLET}})


def policy(name, policy_bytes, expected):
    """`expected` is the decoded policy, or a message (a text other than "AlwaysLoaded")."""
    body = b"\xa2" + d("workspace_id") + d(W) + d("policy") + policy_bytes
    if isinstance(expected, str) and expected != "AlwaysLoaded":
        err_op(name, op("SetRetention", body), expected)
    else:
        ok_op(name, op("SetRetention", body), {"SetRetention": {"workspace_id": W, "policy": expected}})


ON_600 = {"OnDemand": {"idle_ttl": 600}}
UNKNOWN_POLICY = "unknown variant `%s`, expected `AlwaysLoaded` or `OnDemand`"
policy("policy_always", d("AlwaysLoaded"), "AlwaysLoaded")
policy("policy_always_bytes", d(b"AlwaysLoaded"), "invalid type: bytes, expected enum")
policy("policy_always_short", d("Always"), UNKNOWN_POLICY % "Always")
policy("policy_always_lower", d("alwaysloaded"), UNKNOWN_POLICY % "alwaysloaded")
policy("policy_on_demand_lower", d({"ondemand": {"idle_ttl": 1}}), UNKNOWN_POLICY % "ondemand")
policy("policy_on_demand", d(ON_600), ON_600)
policy("policy_on_demand_array", d({"OnDemand": [600]}), ON_600)
policy("policy_on_demand_extra_key", d({"OnDemand": {"idle_ttl": 600, "unit": "s"}}), ON_600)
policy("policy_on_demand_bytes", d({b"OnDemand": {b"idle_ttl": 600}}), ON_600)
policy("policy_tagged", tag(9, d({"OnDemand": {"idle_ttl": cbor2.CBORTag(1, 600)}})), ON_600)
policy("policy_idle_zero", d({"OnDemand": {"idle_ttl": 0}}), {"OnDemand": {"idle_ttl": 0}})
policy("policy_idle_max", d({"OnDemand": {"idle_ttl": 2**64 - 1}}),
       {"OnDemand": {"idle_ttl": 2**64 - 1}})
policy("policy_idle_missing", d({"OnDemand": {}}), "missing field `idle_ttl`")
policy("policy_idle_twice", b"\xa1" + d("OnDemand") + b"\xa2" + d("idle_ttl") + d(1) + d("idle_ttl") + d(1),
       "duplicate field `idle_ttl`")
policy("policy_idle_negative", d({"OnDemand": {"idle_ttl": -5}}), "unexpected negative integer")
policy("policy_idle_float", d({"OnDemand": {"idle_ttl": 1.5}}),
       "invalid type: floating point `1.5`, expected integer")
policy("policy_idle_text", d({"OnDemand": {"idle_ttl": "600"}}),
       "invalid type: string, expected integer")
policy("policy_array_empty", d({"OnDemand": []}),
       "invalid length 0, expected struct variant RetentionPolicy::OnDemand with 1 element")
policy("policy_array_too_long", d({"OnDemand": [1, 2]}),
       "invalid length 2, expected struct variant RetentionPolicy::OnDemand with 1 element")
policy("policy_content_text", d({"OnDemand": "600"}),
       'invalid type: string "600", expected struct variant RetentionPolicy::OnDemand')
policy("policy_two_entries", d({"AlwaysLoaded": None, "OnDemand": {"idle_ttl": 1}}),
       "invalid type: map, expected enum")
policy("policy_indefinite_map", indef_map((d("OnDemand"), d({"idle_ttl": 1}))),
       "invalid type: map, expected enum")
policy("policy_integer", d(3), "invalid type: integer `3`, expected enum")
policy("policy_bare_on_demand", d("OnDemand"),
       "invalid type: unit variant, expected struct variant RetentionPolicy::OnDemand")
policy("policy_always_with_null", d({"AlwaysLoaded": None}),
       "invalid type: Option value, expected unit variant")
policy("policy_always_with_map", d({"AlwaysLoaded": {}}), "invalid type: map, expected unit variant")

# --- Namespaces and schema ---------------------------------------------------------------------
def with_branch(variant, branch_bytes, extra=b"", extra_count=0):
    return op(variant, bytes([0xa2 + extra_count]) + d("workspace_id") + d(W) + d("branch_ref")
              + branch_bytes + extra)


ok_op("branch_name_lowered", with_branch("ListNamespaces", d("Feature/Login")),
      {"ListNamespaces": {"workspace_id": W, "branch_ref": "feature/login"}})
ok_op("branch_main_capital", with_branch("ScanNamespaces", d("Main")),
      {"ScanNamespaces": {"workspace_id": W, "branch_ref": "main"}})
ok_op("branch_id", with_branch("NamespaceStats", d(BRANCH)),
      {"NamespaceStats": {"workspace_id": W, "branch_ref": BRANCH}})
err_op("branch_id_prefix_upper", with_branch("ListShapes", d(BRANCH.upper())),
       "character ':' at byte offset 3 is not allowed in branch names")
err_op("branch_prefix_only", with_branch("ListShapes", d("urn:zinq:branch:")),
       "invalid branch_id: invalid UUID after prefix (got: urn:zinq:branch:)")
err_op("branch_prefix_15", with_branch("ListShapes", d("urn:zinq:branch")),
       "character ':' at byte offset 3 is not allowed in branch names")
err_op("branch_id_bad_uuid_not_a_name", with_branch("ListShapes", d("urn:zinq:branch:main")),
       "invalid branch_id: invalid UUID after prefix (got: urn:zinq:branch:main)")
err_op("branch_map", with_branch("ListShapes", d({"name": "main"})),
       "invalid type: map, expected string")
ok_op("namespaces_only_id", op("ListNamespaces", d({"workspace_id": W})),
      {"ListNamespaces": {"workspace_id": W}})
ok_op("namespaces_array_one", op("ListNamespaces", d([W])), {"ListNamespaces": {"workspace_id": W}})
ok_op("namespaces_branch_null", with_branch("ListNamespaces", d(None)),
      {"ListNamespaces": {"workspace_id": W}})
ok_op("namespaces_branch_undefined", with_branch("ListNamespaces", d(cbor2.undefined)),
      {"ListNamespaces": {"workspace_id": W}})
err_op("namespaces_array_empty", op("ListNamespaces", d([])),
       "invalid length 0, expected " + sv("ListNamespaces", 2))
err_op("namespaces_array_too_long", op("ListNamespaces", d([W, "main", "x"])),
       "invalid length 3, expected " + sv("ListNamespaces", 2))
entry = {"prefix": "ex", "namespace": "http://example.org/"}
err_op("set_namespace_array_two", op("SetNamespace", d([W, entry])),
       "invalid type: map, expected string")
err_op("set_namespace_array_one", op("SetNamespace", d([W])),
       "invalid length 2, expected " + sv("SetNamespace", 3))
err_op("set_namespace_indefinite_one", op("SetNamespace", indef_array(d(W))),
       "invalid length 2, expected " + sv("SetNamespace", 3))
ok_op("set_namespace_array", op("SetNamespace", d([W, None, entry])),
      {"SetNamespace": {"workspace_id": W, "entry": entry}})
ok_op("set_namespace_source", op("SetNamespace", d({"entry": dict(entry, source="WellKnown"),
                                                    "workspace_id": W, "branch_ref": "dev"})),
      {"SetNamespace": {"workspace_id": W, "branch_ref": "dev", "entry": dict(entry, source="WellKnown")}})
ok_op("set_namespace_source_null", op("SetNamespace", d({"workspace_id": W,
                                                         "entry": dict(entry, source=None)})),
      {"SetNamespace": {"workspace_id": W, "entry": entry}})
err_op("set_namespace_entry_text", op("SetNamespace", d({"workspace_id": W, "entry": "ex"})),
       "invalid type: string, expected map")
err_op("set_namespace_entry_no_namespace", op("SetNamespace", d({"workspace_id": W,
                                                                 "entry": {"prefix": "ex"}})),
       "missing field `namespace`")
err_op("set_namespace_no_entry", op("SetNamespace", d({"workspace_id": W})), "missing field `entry`")
ok_op("apply_empty", op("ApplyNamespaces", d({"workspace_id": W, "entries": []})),
      {"ApplyNamespaces": {"workspace_id": W, "entries": []}})
ok_op("apply_indefinite", op("ApplyNamespaces", b"\xa2" + d("workspace_id") + d(W) + d("entries")
                             + indef_array(d(entry), d(dict(entry, source="Manual")))),
      {"ApplyNamespaces": {"workspace_id": W, "entries": [entry, dict(entry, source="Manual")]}})
err_op("apply_entries_map", op("ApplyNamespaces", d({"workspace_id": W, "entries": entry})),
       "invalid type: map, expected array")
err_op("apply_no_entries", op("ApplyNamespaces", d({"workspace_id": W})), "missing field `entries`")
ok_op("delete_namespace_empty_prefix", op("DeleteNamespace", d({"workspace_id": W, "prefix": ""})),
      {"DeleteNamespace": {"workspace_id": W, "prefix": ""}})
err_op("delete_namespace_no_prefix", op("DeleteNamespace", d([W, None])),
       "invalid length 2, expected " + sv("DeleteNamespace", 3))
err_op("branch_null_then_main", with_branch("ListNamespaces", d(None), d("branch_ref") + d("main"), 1),
       "duplicate field `branch_ref`")
ok_op("branch_key_capital", op("ListNamespaces", d({"workspace_id": W, "Branch_Ref": "main"})),
      {"ListNamespaces": {"workspace_id": W}})
ok_op("shapes_only_id", op("ListShapes", d({"workspace_id": W})), {"ListShapes": {"workspace_id": W}})
ok_op("ontologies_array_one", op("ListOntologies", d([W])), {"ListOntologies": {"workspace_id": W}})
ok_op("get_shape_empty_iri", op("GetShape", d({"workspace_id": W, "shape_iri": ""})),
      {"GetShape": {"workspace_id": W, "shape_iri": ""}})
ok_op("get_shape_not_an_iri", op("GetShape", d({"workspace_id": W, "shape_iri": "not an iri"})),
      {"GetShape": {"workspace_id": W, "shape_iri": "not an iri"}})
err_op("get_ontology_array_iri_as_branch", op("GetOntology", d([W, "urn:g"])),
       "character ':' at byte offset 3 is not allowed in branch names")
err_op("get_ontology_array_name_as_branch", op("GetOntology", d([W, "main"])),
       "invalid length 2, expected " + sv("GetOntology", 3))
ok_op("get_shape_array_null_branch", op("GetShape", d([W, None, "urn:s"])),
      {"GetShape": {"workspace_id": W, "shape_iri": "urn:s"}})
ok_op("get_ontology_reordered", op("GetOntology", d({"graph_iri": "urn:g", "workspace_id": W})),
      {"GetOntology": {"workspace_id": W, "graph_iri": "urn:g"}})
err_op("get_shape_no_iri", op("GetShape", d({"workspace_id": W, "branch_ref": "main"})),
       "missing field `shape_iri`")
err_op("get_shape_no_anything", op("GetShape", d({})), "missing field `workspace_id`")
err_op("get_ontology_iri_twice", op("GetOntology", b"\xa3" + d("workspace_id") + d(W) + d("graph_iri")
                                    + d("a") + d("graph_iri") + d("a")),
       "duplicate field `graph_iri`")
err_op("get_shape_iri_integer", op("GetShape", d({"workspace_id": W, "shape_iri": 9})),
       "invalid type: integer `9`, expected string")

# --- The request around the operation ----------------------------------------------------------
ok("request_info", d({"version": 1, "operation": info_w}), canonical(info_w))
ok("request_token_null", d({"version": 1, "operation": info_w, "session_token": None}),
   canonical(info_w))
ok("request_token", d({"session_token": "tok", "operation": info_w, "version": 1}),
   canonical(info_w, "tok"))
ok("request_byte_keys_unknown_nested",
   d({b"x": nested, b"version": 1, "y": [nested], b"operation": info_w, "z": nested}),
   canonical(info_w))
ok("request_indefinite", indef_map((d("version"), d(1)), (d("operation"), d(info_w))),
   canonical(info_w))
ok("request_version_max", d({"version": 2**32 - 1, "operation": info_w}),
   {"version": 2**32 - 1, "operation": info_w})
err("request_version_overflow", d({"version": 2**32, "operation": info_w}),
    "invalid value: integer `4294967296`, expected u32")
err("request_version_negative", d({"version": -1, "operation": info_w}), "unexpected negative integer")
err("request_version_text", d({"version": "1", "operation": info_w}),
    "invalid type: string, expected integer")
err("request_no_operation", d({"version": 1}), "missing field `operation`")
err("request_no_version", d({"operation": info_w}), "missing field `version`")
err("request_version_twice", b"\xa3" + d("version") + d(1) + d("version") + d(1) + d("operation") + d(info_w),
    "duplicate field `version`")
err("request_array", d([1, info_w]), "invalid type: sequence, expected map")
err("request_token_integer", d({"version": 1, "operation": info_w, "session_token": 5}),
    "invalid type: integer `5`, expected string")


# Malformed bytes: a text that is not UTF-8 fails at its head's offset; an input that ends
# inside the request fails as a read.
BAD_TEXT = b"\x62\xff\xfe"
for name, before in (("op_name_not_utf8", b"\xa1"),
                     ("key_not_utf8", op("Info", b"\xa1")),
                     ("text_not_utf8", op("Rename", b"\xa2" + d("workspace_id") + d(W) + d("new_name")))):
    prefix = request(before)
    err(name, prefix + BAD_TEXT + d(W), "Syntax(%d)" % len(prefix))
whole = request(d({"Rename": {"workspace_id": W, "new_name": "n"}}))
err("input_ends_inside", whole[:len(whole) // 2], "Io(failed to fill whole buffer)")
err("input_empty", b"", "Io(failed to fill whole buffer)")


# --- One instance of each variant, as the writer writes it -------------------------------------
WRITES = [
    ("write_list", {"List": {"filter": FILTER}}),
    ("write_list_kinds", {"List": {"filter": {"caller_did": DID, "scope": "Mine",
                                              "kinds": ["wallet", "host_root"]}}}),
    ("write_info", {"Info": {"workspace_id": W}}),
    ("write_create", {"Create": {"name": "n", "workspace_type": "workspace"}}),
    ("write_create_caller", {"Create": {"name": "n", "workspace_type": "wallet", "caller_did": DID}}),
    ("write_delete", {"Delete": {"workspace_id": W}}),
    ("write_invite", {"Invite": {"workspace_id": W, "invitee_did": DID, "role": "Reader"}}),
    ("write_members", {"Members": {"workspace_id": W}}),
    ("write_accept", {"AcceptInvite": {"workspace_id": W}}),
    ("write_decline", {"DeclineInvite": {"workspace_id": W}}),
    ("write_suspend", {"Suspend": {"workspace_id": W, "target_did": DID}}),
    ("write_reactivate", {"Reactivate": {"workspace_id": W, "target_did": DID}}),
    ("write_revoke", {"Revoke": {"workspace_id": W, "target_did": DID}}),
    ("write_rotate", {"RotateKey": {"workspace_id": W}}),
    ("write_owner", {"Owner": {"workspace_id": W}}),
    ("write_rename", {"Rename": {"workspace_id": W, "new_name": "Research notes"}}),
    ("write_retention_always", {"SetRetention": {"workspace_id": W, "policy": "AlwaysLoaded"}}),
    ("write_retention_on_demand", {"SetRetention": {"workspace_id": W, "policy": ON_600}}),
    ("write_load", {"Load": {"workspace_id": W}}),
    ("write_unload", {"Unload": {"workspace_id": W}}),
    ("write_hosts", {"Hosts": {"workspace_id": W}}),
    ("write_mount", {"Mount": {"wallet_id": WALLET, "child_workspace_id": W}}),
    ("write_unmount", {"Unmount": {"wallet_id": WALLET, "child_workspace_id": W}}),
    ("write_list_mounts", {"ListMounts": {"workspace_id": W}}),
    ("write_tree", {"Tree": {"workspace_id": W}}),
    ("write_list_namespaces", {"ListNamespaces": {"workspace_id": W}}),
    ("write_list_namespaces_branch", {"ListNamespaces": {"workspace_id": W, "branch_ref": "main"}}),
    ("write_set_namespace", {"SetNamespace": {"workspace_id": W, "entry": entry}}),
    ("write_set_namespace_branch", {"SetNamespace": {"workspace_id": W, "branch_ref": BRANCH,
                                                     "entry": dict(entry, source="AutoDetected")}}),
    ("write_delete_namespace", {"DeleteNamespace": {"workspace_id": W, "prefix": "ex"}}),
    ("write_delete_namespace_branch", {"DeleteNamespace": {"workspace_id": W, "branch_ref": "dev",
                                                           "prefix": "ex"}}),
    ("write_scan_namespaces", {"ScanNamespaces": {"workspace_id": W}}),
    ("write_scan_namespaces_branch", {"ScanNamespaces": {"workspace_id": W, "branch_ref": "dev"}}),
    ("write_apply_namespaces", {"ApplyNamespaces": {"workspace_id": W, "entries": [entry]}}),
    ("write_apply_namespaces_branch", {"ApplyNamespaces": {"workspace_id": W, "branch_ref": "dev",
                                                           "entries": []}}),
    ("write_namespace_stats", {"NamespaceStats": {"workspace_id": W}}),
    ("write_namespace_stats_branch", {"NamespaceStats": {"workspace_id": W, "branch_ref": BRANCH}}),
    ("write_list_shapes", {"ListShapes": {"workspace_id": W}}),
    ("write_list_shapes_branch", {"ListShapes": {"workspace_id": W, "branch_ref": "dev"}}),
    ("write_get_shape", {"GetShape": {"workspace_id": W, "shape_iri": "urn:s"}}),
    ("write_get_shape_branch", {"GetShape": {"workspace_id": W, "branch_ref": "dev", "shape_iri": "urn:s"}}),
    ("write_list_ontologies", {"ListOntologies": {"workspace_id": W}}),
    ("write_list_ontologies_branch", {"ListOntologies": {"workspace_id": W, "branch_ref": "dev"}}),
    ("write_get_ontology", {"GetOntology": {"workspace_id": W, "graph_iri": "urn:g"}}),
    ("write_get_ontology_branch", {"GetOntology": {"workspace_id": W, "branch_ref": "dev",
                                                   "graph_iri": "urn:g"}}),
]
WRITE_TOKENS = {"write_info": "tok"}
for name, operation in WRITES:
    expected = canonical(operation, WRITE_TOKENS.get(name))
    ok(name, d(expected), expected)


def expected_of(name):
    for case_name, _, outcome in cases:
        if case_name == name:
            return outcome[1]
    return None


def main():
    if sys.argv[1:] == ["--check"]:
        for line in sys.stdin:
            name, hex_bytes = line.split()
            expected = expected_of(name)
            same = expected is not None and cbor2.loads(bytes.fromhex(hex_bytes)) == expected
            print(("ok " if same else "bad ") + name)
        return
    seen = set()
    for name, input_bytes, (kind, value) in cases:
        assert name not in seen, name
        seen.add(name)
        if kind == "ok":
            print("\t".join([name, input_bytes.hex(), "ok", d(value).hex(),
                             json.dumps(value, ensure_ascii=True)]))
        else:
            print("\t".join([name, input_bytes.hex(), "error", value]))


main()
