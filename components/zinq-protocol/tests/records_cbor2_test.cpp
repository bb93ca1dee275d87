// The protocol records against Python's cbor2 (Debian python3-cbor2): every record we write
// decodes there to the value we mean, and cbor2's re-encoding of that value is our exact
// bytes; the forms cbor2 can make that our writers never do (indefinite lengths, chunked
// strings, tags, byte-string keys, bignums, half floats) are read or refused as they should
// be. Skipped when cbor2 is missing.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "python_oracle.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/hosting.hpp"
#include "zinq/protocol/records/listing.hpp"
#include "zinq/protocol/records/namespace.hpp"
#include "zinq/protocol/records/replication.hpp"
#include "zinq/protocol/records/shacl.hpp"

namespace zinq::protocol::records_cbor2_test {
namespace {

using test::to_hex;

// Python literals below embed this exact text, so a workspace id has to be encoded as the same
// string it was parsed from.
constexpr std::string_view kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";

// Each input line: <hex of our bytes> <python literal of the expected value>. Prints "ok" or
// what differs, one line per case. Keys must come in our order; the re-encoding must be our
// bytes (cbor2 writes floats at full width, so records holding floats skip that step).
constexpr const char* kCheckScript = R"py(
import sys, cbor2
def same(a, b):
    if type(a) != type(b): return False
    if isinstance(a, dict): return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list): return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b
for line in sys.stdin:
    data, literal = line.rstrip("\n").split(" ", 1)
    data = bytes.fromhex(data)
    expected = eval(literal)
    value = cbor2.loads(data)
    if not same(value, expected):
        print("value differs:", repr(value)); continue
    if "float" not in literal and cbor2.dumps(expected) != data:
        print("re-encoding differs:", cbor2.dumps(expected).hex()); continue
    print("ok")
)py";

// Takes value() without checking for an error, so pass it only text that is known to parse as an
// IRI.
iri::Iri iri_of(std::string_view text) { return iri::Iri::parse(text).value(); }

// Each record is paired with a Python literal and all pairs go through one interpreter run. The
// script answers in input order, which is how an "ok" is matched to its case.
TEST(RecordsCbor2, WrittenRecordsDecodeToTheExpectedValues) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  // The quotes are part of the string because it is spliced into the literals as a Python str.
  const std::string ws = "'" + std::string(kWs) + "'";
  const auto id = core::parse_workspace_id(kWs).value();
  // First our bytes, then the literal. A literal must list its keys in the order the encoder
  // writes them, since same() compares the key lists, and must hold no raw newline, since the
  // script reads one case per line.
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases;

  cases.push_back({encode(AdminRequest{AdminRequest::Destroy{}}), "'Destroy'"});
  // The name is two characters but three UTF-8 bytes, so a length head counting characters would
  // be caught. The literal uses a Python escape, which keeps the script's input ASCII.
  cases.push_back({encode(AdminRequest{AdminRequest::Rename{"n\xc3\xa9"}}),
                   "{'Rename': {'new_name': 'n\\u00e9'}}"});
  // An absent optional is still written, as its key with null: here the inner name, in the next
  // case the session token.
  cases.push_back({encode(WalletRequest{WalletOperation{WalletOperation::Import{"a b c", std::nullopt}},
                                        "tok"}),
                   "{'operation': {'Import': {'mnemonic': 'a b c', 'name': None}}, "
                   "'session_token': 'tok'}"});
  cases.push_back({encode(WalletRequest{WalletOperation{WalletOperation::Create{"w"}}, std::nullopt}),
                   "{'operation': {'Create': {'name': 'w'}}, 'session_token': None}"});

  // The braces zero the array, so after the first byte is set it equals b'\xab' + bytes(31) in the
  // literals.
  Cid cid{};
  cid[0] = 0xab;
  // 70000 is above 65535, so the byte string needs a four-byte length (00 01 11 70). 0x5a is 'Z',
  // which lets the literal say b'Z' * 70000. The second entry covers the empty string.
  std::vector<std::uint8_t> data(70000, 0x5a);
  cases.push_back({encode(BlockPush{{BlockEntry{cid, data}, BlockEntry{cid, {}}}}),
                   "{'blocks': [{'cid': b'\\xab' + bytes(31), 'data': b'Z' * 70000}, "
                   "{'cid': b'\\xab' + bytes(31), 'data': b''}]}"});
  // 4294967295 is the largest u32 and fills the four-byte integer form completely.
  cases.push_back({encode(BranchPullResponse{id, "main", cid, 4294967295u}),
                   "{'workspace_id': " + ws + ", 'branch': 'main', 'head': b'\\xab' + bytes(31), "
                   "'block_count': 4294967295}"});
  cases.push_back({encode(BranchUpdate{id, "main", std::nullopt, cid}),
                   "{'workspace_id': " + ws + ", 'branch': 'main', 'previous_head': None, "
                   "'new_head': b'\\xab' + bytes(31)}"});
  cases.push_back({encode(BranchUpdate{id, "main", cid, cid}),
                   "{'workspace_id': " + ws + ", 'branch': 'main', "
                   "'previous_head': b'\\xab' + bytes(31), 'new_head': b'\\xab' + bytes(31)}"});
  cases.push_back({encode(BranchAck{cid, false, "not a fast-forward", cid}),
                   "{'commit_cid': b'\\xab' + bytes(31), 'accepted': False, "
                   "'reason': 'not a fast-forward', 'peer_head': b'\\xab' + bytes(31)}"});
  cases.push_back({encode(BranchAck{cid, true, std::nullopt, std::nullopt}),
                   "{'commit_cid': b'\\xab' + bytes(31), 'accepted': True, 'reason': None, "
                   "'peer_head': None}"});
  cases.push_back({encode(BranchPullRequest{id, "main", std::nullopt}),
                   "{'workspace_id': " + ws + ", 'branch': 'main', 'since': None}"});

  // node_id and is_loaded are left unset on purpose: the literal expects the defaults, the DID of
  // the zero node id and False.
  WorkspaceHosting h;
  h.workspace_id = id;
  h.node_name = core::node_name_from_text("edge").value();
  // Six microseconds must come back as .000006, so this fails if the fraction loses its leading
  // zeros.
  h.last_replicated = parse_instant("2026-01-02T03:04:05.000006Z").value();
  cases.push_back({encode(h), "{'workspace_id': " + ws + ", 'node_id': '" + core::zero_node_id().did() + "'" +
                                  ", 'node_name': 'edge', 'last_replicated': "
                                  "'2026-01-02T03:04:05.000006Z', 'is_loaded': False}"});
  // Enum spelling differs by type: the scope is written capitalised as 'All', the kinds in lower
  // case as 'derived' and 'system'.
  cases.push_back({encode(WorkspaceFilter{"did:key:x", WorkspaceFilterScope::All,
                                          {WorkspaceKind::Derived, WorkspaceKind::System}}),
                   "{'caller_did': 'did:key:x', 'scope': 'All', 'kinds': ['derived', 'system']}"});

  cases.push_back({encode(NamespaceEntry{"ex", "https://e.org/", NamespaceSource::WellKnown}),
                   "{'prefix': 'ex', 'namespace': 'https://e.org/', 'source': 'WellKnown'}"});
  // 18446744073709551615 is 2^64 - 1, the largest value a plain CBOR unsigned integer can hold;
  // one more would need a bignum.
  cases.push_back({encode(NamespaceScanSuggestion{"n", "p", 18446744073709551615u, false}),
                   "{'namespace': 'n', 'suggested_prefix': 'p', 'iri_count': "
                   "18446744073709551615, 'well_known': False}"});
  // The counts 1, 256 and 65536 need zero, two and four bytes after the head. cbor2 picks the
  // shortest form, so a wider one from our writer fails the re-encoding step.
  cases.push_back({encode(NamespaceStatsEntry{"n", NamespaceKind::Resource, true, 1, 256, 65536}),
                   "{'namespace': 'n', 'kind': 'Resource', 'loaded': True, 'predicate_count': 1, "
                   "'subject_count': 256, 'object_count': 65536}"});

  cases.push_back({encode(WorkspaceApiCapabilities{true, true, false}),
                   "{'supports_tree': True, 'supports_mount_scope': True, "
                   "'private_requires_auth': False}"});
  cases.push_back({encode(MountEntry{id, "b", 7, MountType::Inferred, "al"}),
                   "{'source_workspace_id': " + ws +
                       ", 'branch': 'b', 'mount_order': 7, 'mount_type': 'inferred', 'alias': 'al'}"});
  cases.push_back({encode(TreeEntry{id, "t", id, 3}),
                   "{'id': " + ws + ", 'name': 't', 'parent_id': " + ws + ", 'depth': 3}"});
  cases.push_back({encode(MemberEntry{"did:key:m", "Reader", "Invited"}),
                   "{'did': 'did:key:m', 'role': 'Reader', 'state': 'Invited'}"});

  // A schema with one shape of each kind, every value form inside.
  Schema schema;
  // deactivated and messages stay at their defaults, and the literal expects them written out as
  // False and an empty list.
  NodeShape node;
  node.id = iri_of("urn:ex:S");
  node.targets = {Target{Target::SubjectsOf{iri_of("urn:ex:p")}}};
  node.components = {
      Component{Component::Closed{true, {iri_of("urn:ex:i")}}},
      Component{Component::In{{Term{Term::LangLiteral{TermLangLiteral{"chat", "fr"}}},
                               Term{Term::Literal{TermLiteral{"5", iri_of("urn:ex:int")}}}}}},
      Component{Component::QualifiedValueShape{iri_of("urn:ex:Q"), std::nullopt, 2, false}}};
  node.property_shapes = {iri_of("urn:ex:P")};
  node.severity = Severity::Info;
  schema.node_shapes.push_back(node);
  // Severity is not set here and must appear as 'Violation', unlike the node shape's explicit
  // Info. The unset name and description must appear as None.
  PropertyShape prop;
  prop.id = iri_of("urn:ex:P");
  prop.path = ShaclPath{ShaclPath::Alternative{
      {ShaclPath{ShaclPath::Predicate{iri_of("urn:ex:a")}},
       ShaclPath{ShaclPath::Inverse{ShaclPath{ShaclPath::Predicate{iri_of("urn:ex:b")}}}}}}};
  prop.components = {Component{Component::Pattern{"^x", std::nullopt}},
                     Component{Component::NodeKind{ShaclNodeKind::IriOrLiteral}}};
  // 2.5 is exact in binary, so Python can compare it with ==. The literal spells it float(2.5)
  // because the script looks for the word "float" to decide whether to skip the re-encoding step.
  prop.order = 2.5;
  prop.default_value = Term{Term::BlankNode{"b0"}};
  prop.messages = {"m"};
  schema.property_shapes.push_back(prop);
  schema.identity_keys.push_back(IdentityKey{iri_of("urn:ex:C"), {iri_of("urn:ex:k")}});
  // Shapes are written as maps keyed by their IRI, which is repeated inside as 'id', while
  // identity keys form a plain list.
  cases.push_back(
      {encode(schema),
       "{'node_shapes': {'urn:ex:S': {'id': 'urn:ex:S', 'targets': [{'SubjectsOf': 'urn:ex:p'}], "
       "'components': [{'Closed': {'is_closed': True, 'ignored_properties': ['urn:ex:i']}}, "
       "{'In': [{'LangLiteral': {'value': 'chat', 'lang': 'fr'}}, "
       "{'Literal': {'value': '5', 'datatype': 'urn:ex:int'}}]}, "
       "{'QualifiedValueShape': {'shape': 'urn:ex:Q', 'min_count': None, 'max_count': 2, "
       "'disjoint': False}}], 'property_shapes': ['urn:ex:P'], 'deactivated': False, "
       "'severity': 'Info', 'messages': []}}, "
       "'property_shapes': {'urn:ex:P': {'id': 'urn:ex:P', 'path': {'Alternative': "
       "[{'Predicate': 'urn:ex:a'}, {'Inverse': {'Predicate': 'urn:ex:b'}}]}, "
       "'components': [{'Pattern': {'pattern': '^x', 'flags': None}}, {'NodeKind': 'IriOrLiteral'}], "
       "'property_shapes': [], 'deactivated': False, 'severity': 'Violation', 'name': None, "
       "'description': None, 'order': float(2.5), 'default_value': {'BlankNode': 'b0'}, "
       "'messages': ['m']}}, "
       "'identity_keys': [{'target_class': 'urn:ex:C', 'properties': ['urn:ex:k']}]}"});
  // The same schema without the float: then the re-encoding is checked too.
  schema.property_shapes[0].order.reset();
  // The expected value is decoded from our own bytes, so the value comparison holds trivially.
  // What this case tests is that cbor2 dumps that value back to identical bytes; the values
  // themselves were checked by the case before.
  auto without_float = encode(schema);
  cases.push_back({without_float, "cbor2.loads(bytes.fromhex('" + to_hex(without_float) + "'))"});

  std::string input;
  // The script splits at the first space, which works because hex contains none, while the literal
  // may contain many.
  for (const auto& [bytes, expected] : cases) input += to_hex(bytes) + " " + expected + "\n";
  std::istringstream lines(test::run_python(kCheckScript, input));
  std::string line;
  // Walks the cases in the order they were sent. If the script printed fewer lines than there are
  // cases, the ASSERT stops here instead of comparing a stale line.
  for (const auto& [bytes, expected] : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "ok") << expected;
  }
}

// cbor2 builds the inputs; each output line is "<name> <hex>".
constexpr const char* kVariantScript = R"py(
import struct, cbor2
from cbor2 import CBORTag, undefined
d = cbor2.dumps
def out(name, data): print(name, data.hex())
def indef_map(*pairs): return b"\xbf" + b"".join(d(k) + v for k, v in pairs) + b"\xff"
def indef_array(*items): return b"\x9f" + b"".join(items) + b"\xff"
def chunks(major, *parts): return bytes([major | 31]) + b"".join(d(p) for p in parts) + b"\xff"
cid = bytes(range(32))
ws = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47"
entry = indef_map(("data", chunks(0x40, b"ab", b"", b"c")), ("cid", d(CBORTag(24, cid))))
out("push_indefinite", indef_map(("blocks", indef_array(entry, d({b"cid": list(cid), b"data": [1, 2]})))))
out("push_tagged", d(CBORTag(55799, {"blocks": CBORTag(258, [{"cid": cid, "data": b""}])})))
pull = {"workspace_id": ws, "branch": "main", "head": cid}
out("pull_bignum", d(dict(pull, block_count=CBORTag(2, b"\x00\x00\x00\x05"))))
out("pull_bignum_u32_overflow", d(dict(pull, block_count=2**32)))
out("pull_bignum_17_bytes", d(dict(pull, block_count=CBORTag(2, b"\x01" + bytes(16)))))
out("pull_bignum_leading_zeros", d(dict(pull, block_count=CBORTag(2, bytes(20) + b"\x07"))))
out("pull_negative_bignum", d(dict(pull, block_count=CBORTag(3, b"\x01"))))
out("entry_text_prefix", indef_map(("prefix", chunks(0x60, "e", "x")), ("namespace", d("n")), ("source", d(undefined))))
out("entry_bytes_keys", d({b"prefix": "p", b"namespace": "n", b"source": CBORTag(7, "Manual")}))
out("wallet_tagged", d({"operation": CBORTag(9, {"Create": [None]}), "session_token": CBORTag(1, "t")}))
out("wallet_tagged_body", d({"operation": {"Create": CBORTag(9, [None])}}))
out("hosting_time_chunked", b"\xa3" + d("workspace_id") + d(ws) + d("node_id") + d("0" * 64) + d("last_replicated") + chunks(0x60, "2026-01-01T00:00:00Z"))
out("hosting_time_offset", d({"workspace_id": ws, "node_id": "0" * 64, "last_replicated": "2026-01-01T00:30:00-01:15"}))
shape = {"id": "urn:ex:S", "targets": [], "components": [], "property_shapes": [],
         "deactivated": False, "severity": "Violation", "messages": []}
out("schema_indefinite", indef_map(("node_shapes", indef_map(("urn:ex:S", d(shape)))),
    ("property_shapes", indef_array()), ("identity_keys", d([]))))
prop = {"id": "urn:ex:P", "path": {"Predicate": "urn:ex:p"}, "components": [], "property_shapes": [],
        "deactivated": True, "severity": "Info", "messages": []}
out("order_half", d(dict(prop, order=CBORTag(1, 1.5)), canonical=True))
out("order_single", b"\xa8" + d(prop)[1:] + d("order") + b"\xfa" + struct.pack(">f", 0.25))
out("order_bignum", d(dict(prop, order=CBORTag(2, b"\x02"))))
deep = {"Predicate": "urn:ex:p"}
for _ in range(257): deep = {"Inverse": deep}
out("path_257", d(dict(prop, path=deep)))
)py";

// Turns either outcome into one string, so a test can compare a decoded record or a refusal the
// same way. Semantic errors give their bare message, other kinds their to_string() form.
template <class T>
std::string read_as(const std::vector<std::uint8_t>& bytes) {
  auto r = decode<T>(bytes);
  if (r) return diagnostic_text(*r);
  return r.error().kind == RecordError::Kind::Semantic ? r.error().message : r.error().to_string();
}

TEST(RecordsCbor2, Cbor2MadeFormsAreReadOrRefused) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  std::map<std::string, std::vector<std::uint8_t>> in;
  std::istringstream lines(test::run_python(kVariantScript, ""));
  std::string name, hex_text;
  while (lines >> name >> hex_text) in[name] = test::hex(hex_text);
  // Guards the lookups below: in[...] creates an empty entry for a missing name, so a lost or
  // duplicated script line would otherwise show up as a confusing decode error.
  ASSERT_EQ(in.size(), 18u);

  // Builds "[0, 1, ..., 31]", the diagnostic form of the script's bytes(range(32)).
  std::string cid_text = "[";
  for (int i = 0; i < 32; ++i) cid_text += (i ? ", " : "") + std::to_string(i);
  cid_text += "]";
  // The first entry has data before cid, a tagged cid, and chunks "ab", "" and "c" that join to
  // 97, 98, 99. The second has byte-string keys and gives both byte fields as integer arrays.
  EXPECT_EQ(read_as<BlockPush>(in["push_indefinite"]),
            "BlockPush { blocks: [BlockEntry { cid: " + cid_text + ", data: [97, 98, 99] }, "
            "BlockEntry { cid: " + cid_text + ", data: [1, 2] }] }");
  // Tags around the whole record and around the blocks array are both skipped.
  EXPECT_EQ(read_as<BlockPush>(in["push_tagged"]),
            "BlockPush { blocks: [BlockEntry { cid: " + cid_text + ", data: [] }] }");
  // Reads one block_count variant and returns the number as text, or the error message whatever
  // the error's kind.
  const auto count = [&](const std::string& n) -> std::string {
    auto r = decode_branch_pull_response(in[n]);
    if (!r) return r.error().message;
    return std::to_string(r->block_count);
  };
  EXPECT_EQ(count("pull_bignum"), "5");
  // Despite its name this input is a plain integer: 2^32, one above the largest u32.
  EXPECT_EQ(count("pull_bignum_u32_overflow"), "invalid value: integer `4294967296`, expected u32");
  // A one followed by sixteen zero bytes is 2^128, just past 128 bits. The next input is longer,
  // at 21 bytes, but its value is 7 and it is accepted, so leading zeros do not count towards the
  // limit.
  EXPECT_EQ(count("pull_bignum_17_bytes"), "bigint too large");
  EXPECT_EQ(count("pull_bignum_leading_zeros"), "7");
  // Tag 3 means -1 - n, so the byte 01 stands for -2, which an unsigned field refuses.
  EXPECT_EQ(count("pull_negative_bignum"), "unexpected negative integer");
  // The text chunks "e" and "x" are joined, and CBOR undefined is read like null for the optional
  // source.
  EXPECT_EQ(read_as<NamespaceEntry>(in["entry_text_prefix"]),
            "NamespaceEntry { prefix: \"ex\", namespace: \"n\", source: None }");
  EXPECT_EQ(read_as<NamespaceEntry>(in["entry_bytes_keys"]),
            "NamespaceEntry { prefix: \"p\", namespace: \"n\", source: Some(Manual) }");
  // The variant body is an array here, so its fields are taken by position and the single null
  // becomes the name. The input carries a session token, but the diagnostic text does not show it.
  EXPECT_EQ(read_as<WalletRequest>(in["wallet_tagged"]),
            "WalletRequest { operation: Create { name: None } }");
  // A tag is skipped around the whole operation, as above, but refused between the variant name
  // and its body.
  EXPECT_EQ(read_as<WalletRequest>(in["wallet_tagged_body"]),
            "invalid type: enum, expected struct variant WalletOperation::Create");
  // Chunked text is refused for an instant, although the namespace prefix above accepts it.
  EXPECT_EQ(read_as<WorkspaceHosting>(in["hosting_time_chunked"]),
            "invalid type: string, expected str");
  auto offset = decode<WorkspaceHosting>(in["hosting_time_offset"]);
  ASSERT_TRUE(offset.has_value()) << offset.error().to_string();
  // 00:30 at offset -01:15 is 01:45 UTC. The input also omits node_name and is_loaded and gives
  // the node id as 64 hex digits, and still decodes.
  EXPECT_EQ(format_instant(offset->last_replicated.value()), "2026-01-01T01:45:00Z");
  // The script passes property_shapes as an empty array where our writer makes a map, and the
  // decoder must accept it.
  auto schema = decode_schema(in["schema_indefinite"]);
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  EXPECT_EQ(schema->node_shapes.size(), 1u);
  // canonical=True makes cbor2 use the shortest exact float, a half for 1.5; the tag around it is
  // skipped.
  EXPECT_EQ(decode<PropertyShape>(in["order_half"]).value().order, 1.5);
  // The script replaces the seven-key map head with one for eight and appends a hand-packed single
  // float. 0.25 is exact in that width, so equality is fair.
  EXPECT_EQ(decode<PropertyShape>(in["order_single"]).value().order, 0.25);
  // A bignum is not converted to a float, even for a small value such as 2.
  EXPECT_EQ(read_as<PropertyShape>(in["order_bignum"]), "invalid type: bytes, expected float");
  // The path is 257 Inverse levels around one Predicate, and must end in a reported error instead
  // of unbounded recursion.
  EXPECT_EQ(read_as<PropertyShape>(in["path_257"]), "RecursionLimitExceeded");
}

}  // namespace
}  // namespace zinq::protocol::records_cbor2_test
