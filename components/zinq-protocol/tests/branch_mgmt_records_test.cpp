// The branch management records: requests that python's cbor2 makes (map and array forms,
// byte-string keys, tags, nulls, undefined, hostile shapes) read to the expected record or the
// exact message, the request and response written byte for byte as cbor2 writes the same
// value, and the response read back with its branch ids, names and the Error struct variant.
// Also the workspace profile's name as a workspace name.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cbor_build.hpp"
#include "python_oracle.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/branch_mgmt.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace zinq::protocol::branch_mgmt_records {
namespace {

using namespace test;

// Exercises the branch management codec, and lastly the workspace profile's name, with payloads
// from two sources: CBOR that a Python script makes with cbor2, and items put together by the test
// helpers. A decode is folded into one string, the record's text or its error, and compared whole.
// Written records are compared byte for byte with cbor2's output and then read back. These
// constants are repeated in the Python scripts as W, B, P and H, so a change has to be made in
// both places. The tests that use Python skip when cbor2 is not installed.
constexpr const char* kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01";
// Differs from kParent in its last digit alone, so a mix-up of the id and parent fields shows in a
// comparison.
constexpr const char* kBranch = "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b01";
constexpr const char* kParent = "urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b02";
// Eight repeats of 6b9c0e1f, 64 digits in all; the script below builds the same text as '6b9c0e1f'
// * 8.
constexpr const char* kHead = "6b9c0e1f6b9c0e1f6b9c0e1f6b9c0e1f6b9c0e1f6b9c0e1f6b9c0e1f6b9c0e1f";

// Named request payloads made by cbor2, one "name hex" line each.
constexpr const char* kRequestVectors = R"py(
import cbor2
from cbor2 import CBORTag, undefined
W = 'urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01'
B = 'urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b01'
def req(op, **extra):
    d = {'version': 1, 'operation': op}
    d.update(extra)
    return cbor2.dumps(d)
v = {
 'list': req({'List': {'workspace_id': W}}),
 'list_token': req({'List': {'workspace_id': W}}, session_token='tok'),
 'list_token_null': req({'List': {'workspace_id': W}}, session_token=None),
 'list_token_undefined': req({'List': {'workspace_id': W}}, session_token=undefined),
 'list_token_empty': req({'List': {'workspace_id': W}}, session_token=''),
 'list_wallet_kind': req({'List': {'workspace_id': 'urn:zinq:wallet:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01'}}),
 'list_bad_workspace': req({'List': {'workspace_id': 'urn:zinq:thing:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01'}}),
 'list_array': req({'List': [W]}),
 'list_empty_array': req({'List': []}),
 'list_array_surplus': req({'List': [W, 'x']}),
 'list_byte_keys': cbor2.dumps({b'version': 1, b'operation': {b'List': {b'workspace_id': W}}, b'session_token': 't'}),
 'list_unknown_nested': req({'List': {'x': {'a': [1, {'b': 2}]}, 'workspace_id': W}}, extra={'k': [None]}),
 'list_tagged': cbor2.dumps(CBORTag(55799, {'version': CBORTag(1, 7), 'operation': CBORTag(24, {'List': {'workspace_id': W}})})),
 'list_trailing': req({'List': {'workspace_id': W}}) + b'\xff\x00',
 'list_lower': req({'list': {'workspace_id': W}}),
 'list_bare_name': req('List'),
 'list_content_text': req({'List': 'x'}),
 'op_two_entries': req({'List': {'workspace_id': W}, 'Get': {'workspace_id': W}}),
 'op_index': req({0: {'workspace_id': W}}),
 'create_only_workspace': req({'Create': {'workspace_id': W}}),
 'create_full': req({'Create': {'workspace_id': W, 'name': 'Feature/X-1', 'parent': B}}),
 'create_array_nulls': req({'Create': [W, None, None]}),
 'create_array_undefined': req({'Create': [W, undefined, 'dev']}),
 'create_array_one': req({'Create': [W]}),
 'create_empty_name': req({'Create': {'workspace_id': W, 'name': ''}}),
 'create_parent_int': req({'Create': {'workspace_id': W, 'parent': 5}}),
 'get_main_upper': req({'Get': {'workspace_id': W, 'branch_ref': 'Main'}}),
 'get_by_id': req({'Get': {'workspace_id': W, 'branch_ref': B}}),
 'get_bad_uuid': req({'Get': {'workspace_id': W, 'branch_ref': 'urn:zinq:branch:not-a-uuid'}}),
 'get_upper_prefix': req({'Get': {'workspace_id': W, 'branch_ref': B.upper()}}),
 'get_missing_ref': req({'Get': {'workspace_id': W}}),
 'delete_name': req({'Delete': {'workspace_id': W, 'name': 'old'}}),
 'delete_by_id': req({'Delete': {'workspace_id': W, 'name': B}}),
 'merge_array_null_target': req({'Merge': [W, 'feature', None]}),
 'merge_full': req({'Merge': {'target': 'main', 'source_ref': B, 'workspace_id': W}}),
 'merge_content_number': req({'Merge': 7}),
 'version_too_large': req({'List': {'workspace_id': W}}, version=4294967296),
 'version_negative': req({'List': {'workspace_id': W}}, version=-1),
 'version_text': req({'List': {'workspace_id': W}}, version='1'),
 'version_max': req({'List': {'workspace_id': W}}, version=4294967295),
 'payload_array': cbor2.dumps([1, {'List': {'workspace_id': W}}]),
 'missing_operation': cbor2.dumps({'version': 1}),
 'missing_version': cbor2.dumps({'operation': {'List': {'workspace_id': W}}}),
 'key_integer': cbor2.dumps({'version': 1, 7: 1, 'operation': {'List': {'workspace_id': W}}}),
}
# The same key twice, and indefinite lengths, are beyond cbor2's writer: spelt out.
v['version_twice'] = bytes([0xA3]) + cbor2.dumps('version') + b'\x01' + cbor2.dumps('version') + b'\x02' + cbor2.dumps('operation') + cbor2.dumps({'List': {'workspace_id': W}})
v['indefinite_everywhere'] = (b'\xbf' + cbor2.dumps('operation') + b'\xa1' + cbor2.dumps('Create') +
    b'\x9f' + b'\x7f' + cbor2.dumps(W[:9]) + cbor2.dumps(W[9:]) + b'\xff' + b'\xf6' + cbor2.dumps('main') + b'\xff' +
    cbor2.dumps('version') + b'\x01' + b'\xff')
v['op_indefinite_map'] = req({}).replace(b'\xa0', b'\xbf' + cbor2.dumps('List') + cbor2.dumps({'workspace_id': W}) + b'\xff')
v['ends_early'] = req({'List': {'workspace_id': W}})[:-3]
v['long_unknown_key'] = cbor2.dumps({'k' * 5000: 1, 'version': 1, 'operation': {'List': {'workspace_id': W}}})
for name, data in v.items():
    print(name, data.hex())
)py";

// Folds a decode into one comparable string, so that a row can expect a record or a refusal in the
// same way.
std::string outcome(std::span<const std::uint8_t> payload) {
  auto r = decode_branch_mgmt_request(payload);
  if (r) return branch_mgmt_request_text(*r);
  // A semantic error gives its bare message; other kinds keep the to_string form, which names the
  // kind. That is why the truncated payload expects "Io(failed to fill whole buffer)" while a
  // missing field expects just its message.
  return r.error().kind == RecordError::Kind::Semantic ? r.error().message : r.error().to_string();
}

// The script runs once for all vectors and each is looked up by name, so the rows need not follow
// the script's order.
TEST(BranchMgmtRecords, Cbor2MadeRequestsReadAsExpected) {
  if (!cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  std::map<std::string, std::vector<std::uint8_t>> in;
  std::istringstream lines(run_python(kRequestVectors, ""));
  // Names and hex hold no spaces, so extraction alternates between them and ends with the output.
  // If the script fails, the map stays short and the size check below reports it.
  for (std::string name, data; lines >> name >> data;) in[name] = hex(data);

  // This fragment appears in most expected texts. Records print their fields in declared order,
  // whatever order the payload had: merge_full sends target first and still prints workspace_id
  // first.
  const std::string ws = std::string("workspace_id: \"") + kWs + "\"";
  auto list = [&](const std::string& token) {
    return "BranchMgmtRequest { version: 1, operation: List { " + ws + " } }" + token;
  };
  // The exact lower-case prefix commits a branch_ref to being an id, so a bad UUID is an error and
  // not a fallback to a name. The upper-cased URN in get_upper_prefix is read as a name instead,
  // and fails at the ':' after "URN", byte offset 3. Delete takes a name alone, so even a valid
  // branch id fails there at the same offset.
  const std::string id_error = "invalid branch_id: invalid UUID after prefix (got: urn:zinq:branch:not-a-uuid)";
  struct Row {
    const char* name;
    // The whole string outcome() must return, not a part of it.
    std::string expected;
  };
  // A variant's map must have a definite length of one entry: two entries and the open-ended form
  // are both refused. indefinite_everywhere passes because its operation starts with a1, while the
  // outer map, the Create array and the workspace text are open-ended. An array must give every
  // field, so [W] is enough for List but not for Create, whose map form may leave out name and
  // parent. Tags are stepped over, bytes after the first value are ignored, and a short unknown
  // key is skipped while the one of 5000 characters is refused.
  const std::vector<Row> rows = {
      {"list", list("")},
      // The token is left out of the text; that it was read shows below.
      {"list_token", list("")},
      {"list_token_null", list("")},
      {"list_token_undefined", list("")},
      {"list_wallet_kind",
       "BranchMgmtRequest { version: 1, operation: List { workspace_id: "
       "\"urn:zinq:wallet:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01\" } }"},
      {"list_bad_workspace",
       "invalid workspace_id: expected urn:zinq:{workspace,wallet,host,system,derived}:<uuid> "
       "(got: urn:zinq:thing:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01)"},
      {"list_array", list("")},
      {"list_empty_array", "invalid length 0, expected struct variant BranchMgmtOperation::List with 1 element"},
      {"list_array_surplus", "invalid length 2, expected struct variant BranchMgmtOperation::List with 1 element"},
      {"list_byte_keys", list("")},
      {"list_unknown_nested", list("")},
      {"list_tagged", "BranchMgmtRequest { version: 7, operation: List { " + ws + " } }"},
      {"list_trailing", list("")},
      {"list_lower", "unknown variant `list`, expected one of `List`, `Create`, `Get`, `Delete`, `Merge`"},
      {"list_bare_name", "invalid type: unit variant, expected struct variant BranchMgmtOperation::List"},
      {"list_content_text", "invalid type: string \"x\", expected struct variant BranchMgmtOperation::List"},
      {"op_two_entries", "invalid type: map, expected enum"},
      {"op_index", "invalid type: integer `0`, expected str or bytes"},
      {"create_only_workspace",
       "BranchMgmtRequest { version: 1, operation: Create { " + ws + ", name: None, parent: None } }"},
      {"create_full", "BranchMgmtRequest { version: 1, operation: Create { " + ws +
                          ", name: Some(\"feature/x-1\"), parent: Some(\"" + kBranch + "\") } }"},
      {"create_array_nulls",
       "BranchMgmtRequest { version: 1, operation: Create { " + ws + ", name: None, parent: None } }"},
      {"create_array_undefined", "BranchMgmtRequest { version: 1, operation: Create { " + ws +
                                     ", name: None, parent: Some(\"dev\") } }"},
      {"create_array_one",
       "invalid length 1, expected struct variant BranchMgmtOperation::Create with 3 elements"},
      {"create_empty_name", "branch name must not be empty"},
      {"create_parent_int", "invalid type: integer `5`, expected string"},
      {"get_main_upper", "BranchMgmtRequest { version: 1, operation: Get { " + ws + ", branch_ref: \"main\" } }"},
      {"get_by_id", "BranchMgmtRequest { version: 1, operation: Get { " + ws + ", branch_ref: \"" + kBranch + "\" } }"},
      {"get_bad_uuid", id_error},
      {"get_upper_prefix",
       "character ':' at byte offset 3 is not allowed in branch names"},
      {"get_missing_ref", "missing field `branch_ref`"},
      {"delete_name", "BranchMgmtRequest { version: 1, operation: Delete { " + ws + ", name: \"old\" } }"},
      {"delete_by_id",
       "character ':' at byte offset 3 is not allowed in branch names"},
      {"merge_array_null_target", "BranchMgmtRequest { version: 1, operation: Merge { " + ws +
                                      ", source_ref: \"feature\", target: None } }"},
      {"merge_full", "BranchMgmtRequest { version: 1, operation: Merge { " + ws + ", source_ref: \"" +
                         kBranch + "\", target: Some(\"main\") } }"},
      {"merge_content_number", "invalid type: integer `7`, expected struct variant BranchMgmtOperation::Merge"},
      {"version_too_large", "invalid value: integer `4294967296`, expected u32"},
      {"version_negative", "unexpected negative integer"},
      {"version_text", "invalid type: string, expected integer"},
      {"version_max", "BranchMgmtRequest { version: 4294967295, operation: List { " + ws + " } }"},
      {"payload_array", "invalid type: sequence, expected map"},
      {"missing_operation", "missing field `operation`"},
      {"missing_version", "missing field `version`"},
      {"key_integer", "invalid type: integer `7`, expected str or bytes"},
      {"version_twice", "duplicate field `version`"},
      {"indefinite_everywhere", "BranchMgmtRequest { version: 1, operation: Create { " + ws +
                                    ", name: None, parent: Some(\"main\") } }"},
      {"op_indefinite_map", "invalid type: map, expected enum"},
      {"ends_early", "Io(failed to fill whole buffer)"},
      {"long_unknown_key", "invalid type: string, expected str or bytes"},
  };
  // Ties the script to the table: a vector added to one without the other stops the test here,
  // before any row is compared.
  ASSERT_EQ(in.size(), rows.size() + 1);  // list_token_empty is checked below
  for (const auto& row : rows) {
    // Checked before in[row.name], which would insert an empty payload for a misspelt name and
    // report a misleading decode error.
    ASSERT_TRUE(in.contains(row.name)) << row.name;
    EXPECT_EQ(outcome(in[row.name]), row.expected) << row.name;
  }

  // Tokens: present, absent for null, undefined and a missing key; an empty text is a token.
  EXPECT_EQ(decode_branch_mgmt_request(in["list_token"])->session_token, "tok");
  // The key is a byte string in this payload and must still be matched to session_token.
  EXPECT_EQ(decode_branch_mgmt_request(in["list_byte_keys"])->session_token, "t");
  EXPECT_EQ(decode_branch_mgmt_request(in["list_token_null"])->session_token, std::nullopt);
  EXPECT_EQ(decode_branch_mgmt_request(in["list_token_undefined"])->session_token, std::nullopt);
  EXPECT_EQ(decode_branch_mgmt_request(in["list_token_empty"])->session_token, "");
  // A name read by id prefix is an id, one read otherwise a name.
  const auto by_id = decode_branch_mgmt_request(in["get_by_id"]).value();
  // The texts compared above quote ids and names alike, so the difference has to be checked on the
  // variant itself.
  EXPECT_TRUE(std::holds_alternative<core::BranchId>(
      std::get<BranchMgmtOperation::Get>(by_id.operation.value).branch_ref));
  const auto by_name = decode_branch_mgmt_request(in["get_main_upper"]).value();
  EXPECT_TRUE(std::holds_alternative<core::BranchName>(
      std::get<BranchMgmtOperation::Get>(by_name.operation.value).branch_ref));
}

// Six requests and six responses go to one script, requests first. Its expected list keeps the
// same order, because payloads and values are paired by position.
TEST(BranchMgmtRecords, WrittenAsCbor2WritesTheSameValue) {
  if (!cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  using Op = BranchMgmtOperation;
  const auto ws = core::parse_workspace_id(kWs).value();
  const auto branch = core::parse_branch_id(kBranch).value();
  const auto parent = core::parse_branch_id(kParent).value();
  const auto name = core::parse_branch_name("feature").value();
  // An unset name, parent or target goes out as null, while an unset session_token leaves no key
  // at all. Version 300 is too large for a one-byte argument and must be written as 19 01 2c,
  // where the small versions fit in the head byte.
  const std::vector<BranchMgmtRequest> requests = {
      {1, {Op::List{ws}}, std::nullopt},
      {2, {Op::Create{ws, std::nullopt, std::nullopt}}, "tok"},
      {1, {Op::Create{ws, name, core::BranchRef(branch)}}, std::nullopt},
      {1, {Op::Get{ws, core::BranchRef(name)}}, std::nullopt},
      {1, {Op::Delete{ws, name}}, std::nullopt},
      {300, {Op::Merge{ws, core::BranchRef(branch), std::nullopt}}, std::nullopt},
  };
  // The unset head and parent of this entry must be written as null, not left out.
  BranchListEntry bare{branch, name, std::nullopt, "Active", "2026-12-19T14:20:01.120+00:00", std::nullopt};
  // Uses kParent as its own id and kBranch as its parent, the reverse of the Created response
  // below, so swapped fields cannot pass.
  BranchListEntry full{parent, core::default_branch_name(), kHead, "Merged",
                       "2026-12-19T14:20:01+00:00", branch};
  // The timestamps carry three, no, six and nine fraction digits and must come out with the same
  // digits. Detail is written under the name BranchDetail. Field order differs between the two
  // shapes: parent comes last in a list entry but before state in a detail, and the script checks
  // that order.
  const std::vector<BranchMgmtResponse> responses = {
      {1, {BranchMgmtResult::Ok{{BranchMgmtPayload::Ack{}}}}},
      {1, {BranchMgmtResult::Ok{{BranchMgmtPayload::BranchList{{bare, full}}}}}},
      {1, {BranchMgmtResult::Ok{{BranchMgmtPayload::Detail{
              {branch, name, std::nullopt, std::nullopt, "Sealed", "2026-12-19T14:20:01.123456+00:00",
               "2026-12-19T14:20:01.123456789+00:00"}}}}}},
      {1, {BranchMgmtResult::Ok{{BranchMgmtPayload::Created{{branch, name, kHead, parent}}}}}},
      {4, {BranchMgmtResult::Ok{{BranchMgmtPayload::Merged{{kHead, kHead}}}}}},
      {1, {BranchMgmtResult::Error{"NOT_FOUND", "workspace not found"}}},
  };
  std::string input;
  // Separated by spaces because the script splits the whole of its input on whitespace.
  for (const auto& r : requests) input += to_hex(encode_branch_mgmt_request(r)) + " ";
  for (const auto& r : responses) input += to_hex(encode_branch_mgmt_response(r)) + " ";
  // Python's dict equality ignores key order, so keys() turns each dict into a list of pairs, at
  // every depth, to compare the order as well. The last check, that cbor2 writes the same bytes,
  // covers integer widths and length forms. One True or False is printed for each pair.
  const std::string out = run_python(R"py(
import sys, cbor2
W = 'urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01'
B = 'urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b01'
P = 'urn:zinq:branch:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2b02'
H = '6b9c0e1f' * 8
expected = [
 {'version': 1, 'operation': {'List': {'workspace_id': W}}},
 {'version': 2, 'operation': {'Create': {'workspace_id': W, 'name': None, 'parent': None}}, 'session_token': 'tok'},
 {'version': 1, 'operation': {'Create': {'workspace_id': W, 'name': 'feature', 'parent': B}}},
 {'version': 1, 'operation': {'Get': {'workspace_id': W, 'branch_ref': 'feature'}}},
 {'version': 1, 'operation': {'Delete': {'workspace_id': W, 'name': 'feature'}}},
 {'version': 300, 'operation': {'Merge': {'workspace_id': W, 'source_ref': B, 'target': None}}},
 {'version': 1, 'result': {'Ok': 'Ack'}},
 {'version': 1, 'result': {'Ok': {'BranchList': [
   {'id': B, 'name': 'feature', 'head': None, 'state': 'Active', 'created_at': '2026-12-19T14:20:01.120+00:00', 'parent': None},
   {'id': P, 'name': 'main', 'head': H, 'state': 'Merged', 'created_at': '2026-12-19T14:20:01+00:00', 'parent': B}]}}},
 {'version': 1, 'result': {'Ok': {'BranchDetail': {'id': B, 'name': 'feature', 'head': None, 'parent': None, 'state': 'Sealed',
   'created_at': '2026-12-19T14:20:01.123456+00:00', 'updated_at': '2026-12-19T14:20:01.123456789+00:00'}}}},
 {'version': 1, 'result': {'Ok': {'Created': {'id': B, 'name': 'feature', 'head': H, 'parent': P}}}},
 {'version': 4, 'result': {'Ok': {'Merged': {'merge_commit': H, 'target_head': H}}}},
 {'version': 1, 'result': {'Error': {'code': 'NOT_FOUND', 'message': 'workspace not found'}}},
]
def keys(v):
    if isinstance(v, dict):
        return [(k, keys(x)) for k, x in v.items()]
    if isinstance(v, list):
        return [keys(x) for x in v]
    return v
for data, value in zip([bytes.fromhex(x) for x in sys.stdin.read().split()], expected):
    got = cbor2.loads(data)
    print(got == value and keys(got) == keys(value) and cbor2.dumps(value) == data)
)py",
                                     input);
  std::string all_true;
  // Twelve is the six requests plus the six responses. A record added above needs a value in the
  // script's list and a higher count here.
  for (int i = 0; i < 12; ++i) all_true += "True\n";
  EXPECT_EQ(out, all_true);
  // Every request written reads back equal.
  for (const auto& r : requests) EXPECT_EQ(decode_branch_mgmt_request(encode_branch_mgmt_request(r)).value(), r);
  // Takes the responses through the reader as well, including the payload-free Ack and the list of
  // two entries.
  for (const auto& r : responses) EXPECT_EQ(decode_branch_mgmt_response(encode_branch_mgmt_response(r)).value(), r);
}

// The payloads are built in C++, so this test runs without Python. It can also hold shapes that
// the typed records cannot express, such as a branch name where an id belongs.
TEST(BranchMgmtRecords, ResponsesAsTheClientReadsThem) {
  // The same folding as outcome(), for responses: the record's text, a semantic error's bare
  // message, or the full form of another error.
  auto read = [](const Item& item) {
    auto r = decode_branch_mgmt_response(item.bytes);
    if (r) return diagnostic_text(*r);
    return r.error().kind == RecordError::Kind::Semantic ? r.error().message : r.error().to_string();
  };
  // Builds a version 1 response holding Ok, then Created, then the four fields. The parts are
  // Items and not strings, so a row can pass null for the parent; head is null in each.
  auto created = [](Item id, Item name, Item parent) {
    return map({{"version", uint(1)},
                {"result", variant("Ok", variant("Created", map({{"id", std::move(id)},
                                                                 {"name", std::move(name)},
                                                                 {"head", null()},
                                                                 {"parent", std::move(parent)}})))}});
  };
  struct Row {
    Item input;
    std::string expected;
  };
  // In a response, id and parent must be branch ids, so "feature" and "main" are refused where a
  // request's branch_ref would take them as names. The name is still normalised: "Feature" reads
  // as "feature", and "a b" fails at the space, offset 1. Error accepts an array of code and
  // message but needs both. An unknown variant's message joins two choices with "or" and lists
  // longer sets after "one of".
  const std::vector<Row> rows = {
      {created(text(kBranch), text("Feature"), null()),
       std::string("BranchMgmtResponse { version: 1, result: Ok(Created(CreateBranchResponse { id: \"") +
           kBranch + "\", name: \"feature\", head: None, parent: None })) }"},
      {created(text("feature"), text("f"), null()), "invalid branch_id: expected urn:zinq:branch:<uuid> (got: feature)"},
      {created(text(kBranch), text("a b"), null()),
       "character ' ' at byte offset 1 is not allowed in branch names"},
      {created(text(kBranch), text("f"), text("main")), "invalid branch_id: expected urn:zinq:branch:<uuid> (got: main)"},
      {map({{"version", uint(2)}, {"result", variant("Error", array({text("C"), text("m")}))}}),
       "BranchMgmtResponse { version: 2, result: Error { code: \"C\", message: \"m\" } }"},
      {map({{"version", uint(2)}, {"result", variant("Error", array({text("C")}))}}),
       "invalid length 1, expected struct variant BranchMgmtResult::Error with 2 elements"},
      {map({{"version", uint(2)}, {"result", variant("Error", text("C"))}}),
       "invalid type: string \"C\", expected struct variant BranchMgmtResult::Error"},
      {map({{"version", uint(2)}, {"result", variant("Fine", null())}}),
       "unknown variant `Fine`, expected `Ok` or `Error`"},
      {map({{"version", uint(2)}, {"result", variant("Ok", text("Nack"))}}),
       "unknown variant `Nack`, expected one of `Ack`, `BranchList`, `BranchDetail`, `Created`, `Merged`"},
  };
  // The payload's hex is printed on failure, since the rows have no names to tell them apart.
  for (const auto& row : rows) EXPECT_EQ(read(row.input), row.expected) << to_hex(row.input.bytes);
}

// Reading a profile normalises its name or refuses it; the text sent is not kept as it was.
TEST(WorkspaceRecords, ProfileNameIsAWorkspaceName) {
  // The name is passed as an Item so that the test can also put a number in its place.
  auto profile = [](Item name) {
    return map({{"workspace_id", text(kWs)}, {"name", std::move(name)}, {"kind", text("workspace")}});
  };
  // Gives the normalised name or the error message, so both kinds of result compare as strings.
  auto name_of = [](const Item& item) {
    auto r = decode_workspace_profile(item.bytes);
    return r ? r->name.str() : r.error().message;
  };
  // An empty text is accepted and replaced by a default, unlike a text that becomes empty, as two
  // lines below.
  EXPECT_EQ(name_of(profile(text(""))), "unnamed");
  // Letters are lower-cased, the two spaces become one hyphen, and the "!" at the end leaves no
  // hyphen behind.
  EXPECT_EQ(name_of(profile(text("My Lab  Notes!"))), "my-lab-notes");
  // Not empty as sent, but no usable character remains, so it is an error and does not become
  // "unnamed".
  EXPECT_EQ(name_of(profile(text("!!!"))), "workspace name must not be empty");
  // One byte over the limit of 63: a long name is refused, not cut short.
  EXPECT_EQ(name_of(profile(text(std::string(64, 'a')))),
            "workspace name is 64 bytes, exceeding the maximum of 63");
  EXPECT_EQ(name_of(profile(uint(3))), "invalid type: integer `3`, expected string");
  // The name here is valid, so the error shows that kind has no default and must be sent.
  EXPECT_EQ(name_of(map({{"workspace_id", text(kWs)}, {"name", text("w")}})), "missing field `kind`");
}

}  // namespace
}  // namespace zinq::protocol::branch_mgmt_records
