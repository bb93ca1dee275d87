// The protocol records, one table per family: the bytes each writer emits, and what each
// reader makes of the forms peers send, with the exact texts of its refusals. A decoded row
// is shown by its diagnostic text, so one column holds both outcomes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor_build.hpp"
#include "test_util.hpp"
#include "zinq/core/blake3.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/hosting.hpp"
#include "zinq/protocol/records/listing.hpp"
#include "zinq/protocol/records/namespace.hpp"
#include "zinq/protocol/records/replication.hpp"
#include "zinq/protocol/records/shacl.hpp"

namespace zinq::protocol::records_test {
namespace {

using namespace test;

// A well-formed workspace id used throughout the tables, so that rows about other fields do not
// fail on this one.
constexpr std::string_view kWs = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";
// The same UUID without its prefix, from which the tests build ids of a kind the records must
// refuse.
constexpr std::string_view kUuid = "0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";

// The diagnostic text of what `input` decodes to, or the decoder's message.
template <class T>
std::string read_as(const Item& input) {
  // Success and failure both end up as text, so a row that should be refused but decodes shows the
  // decoded value in the failure message.
  auto r = decode<T>(input.bytes);
  if (r) return diagnostic_text(*r);
  // Semantic errors give their bare message and the rest their full form, which is why a row for
  // truncated input expects the Io(...) wrapping.
  return r.error().kind == RecordError::Kind::Semantic ? r.error().message : r.error().to_string();
}

// One line of a table: the encoded input and the text that read_as must return for it, be it a
// value or a refusal.
struct Row {
  Item input;
  std::string outcome;
};

// Decodes the rows as T and compares texts. A mismatch does not end the loop, and the input's hex
// is printed because rows have no label of their own.
template <class T>
void check_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    EXPECT_EQ(read_as<T>(row.input), row.outcome) << to_hex(row.input.bytes);
  }
}

// Adds quotes without escaping anything, which suits the ids and hex strings it is used for. Text
// containing quotes or backslashes would need more.
std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// ---------------------------------------------------------------------------------------
// Admin and wallet requests.

TEST(AdminWalletRecords, WrittenForms) {
  // A variant without fields is written as its bare name, while one with fields wraps them in a
  // map under its name. The encoded bytes are compared, so the order of the fields is fixed along
  // with their values.
  EXPECT_EQ(encode(AdminRequest{AdminRequest::Destroy{}}), text("Destroy").bytes);
  EXPECT_EQ(encode(AdminRequest{AdminRequest::Rename{"n"}}),
            variant("Rename", map({{"new_name", text("n")}})).bytes);
  // A default request is Create without a name. Both the absent name and the absent token are
  // written as null, unlike optional fields in some other records, which are left out altogether.
  EXPECT_EQ(encode(WalletRequest{}),
            map({{"operation", variant("Create", map({{"name", null()}}))},
                 {"session_token", null()}})
                .bytes);
  WalletRequest import{WalletOperation{WalletOperation::Import{"abandon abandon", "main"}}, "tok"};
  EXPECT_EQ(encode(import),
            map({{"operation",
                  variant("Import", map({{"mnemonic", text("abandon abandon")}, {"name", text("main")}}))},
                 {"session_token", text("tok")}})
                .bytes);
  // Show has no fields, so the operation's value is plain text, yet the token is still written as
  // null.
  EXPECT_EQ(encode(WalletRequest{WalletOperation{WalletOperation::Show{}}, std::nullopt}),
            map({{"operation", text("Show")}, {"session_token", null()}}).bytes);
}

TEST(AdminWalletRecords, MnemonicAndTokenStayOutOfDiagnostics) {
  WalletRequest import{WalletOperation{WalletOperation::Import{"legal winner thank", "main"}},
                       "secret-token"};
  // The name is shown but neither the mnemonic nor the token leaves a trace, not even a
  // placeholder, so the text does not reveal that a token was present.
  EXPECT_EQ(diagnostic_text(import), "WalletRequest { operation: Import { name: Some(\"main\") } }");
  // A decode failure after the mnemonic names the field at fault, never the phrase.
  auto bad = map({{"operation", variant("Import", map({{"mnemonic", text("legal winner thank")},
                                                        {"name", uint(5)}}))}});
  // The mnemonic comes first and has been read by the time name fails on the integer. The exact
  // comparison therefore proves that its words do not reach the message.
  EXPECT_EQ(read_as<WalletRequest>(bad), "invalid type: integer `5`, expected string");
}

TEST(AdminWalletRecords, AdminRequestReads) {
  // Wraps the content under the variant's name, so the rows differ just in what a Rename carries.
  const auto rename = [](Item content) { return variant("Rename", std::move(content)); };
  // A variant's fields may come as a map or as a list in order. An empty list is reported as a
  // wrong length, an empty map as a missing field. Unknown keys such as other are skipped,
  // repeated ones refused. The bare text Rename lacks its content, so the reader runs into the end
  // of the input. Variant names are case-sensitive.
  check_rows<AdminRequest>({
      {text("Destroy"), "Destroy"},
      {text("destroy"), "unknown variant `destroy`, expected `Destroy` or `Rename`"},
      {text("Rename"), "Io(failed to fill whole buffer)"},
      {rename(map({{"new_name", text("n")}, {"other", uint(1)}})), "Rename { new_name: \"n\" }"},
      {rename(map({{"new_name", text("n")}, {"new_name", text("m")}})),
       "duplicate field `new_name`"},
      {rename(array({text("n")})), "Rename { new_name: \"n\" }"},
      {rename(array({})), "invalid length 0, expected struct variant AdminRequest::Rename with 1 element"},
      {rename(map({})), "missing field `new_name`"},
      {rename(uint(5)), "invalid type: integer `5`, expected struct variant AdminRequest::Rename"},
      {rename(map({{"new_name", uint(5)}})), "invalid type: integer `5`, expected string"},
      {uint(0), "invalid type: integer `0`, expected enum"},
  });
}

TEST(AdminWalletRecords, WalletRequestReads) {
  // Builds a request without a session token, so these rows also show that the token may be left
  // out.
  const auto op = [](Item operation) { return map({{"operation", std::move(operation)}}); };
  const std::string create_none = "WalletRequest { operation: Create { name: None } }";
  // Optional fields behave differently in the two spellings. In a map, Create may omit name; in a
  // list the position must be filled, so [null] reads as no name while [] has the wrong length.
  // Import likewise needs both elements, even though its name is optional. The request itself must
  // be a map: a list is refused as a sequence.
  check_rows<WalletRequest>({
      {op(text("Show")), "WalletRequest { operation: Show }"},
      {map({{"session_token", text("t")}}), "missing field `operation`"},
      {op(variant("Create", map({}))), create_none},
      {op(variant("Create", array({null()}))), create_none},
      {op(variant("Create", array({}))),
       "invalid length 0, expected struct variant WalletOperation::Create with 1 element"},
      {op(variant("Create", uint(5))),
       "invalid type: integer `5`, expected struct variant WalletOperation::Create"},
      {op(variant("Import", array({text("m"), text("w")}))),
       "WalletRequest { operation: Import { name: Some(\"w\") } }"},
      {op(variant("Import", array({text("m")}))),
       "invalid length 1, expected struct variant WalletOperation::Import with 2 elements"},
      {op(variant("Import", array({}))),
       "invalid length 0, expected struct variant WalletOperation::Import with 2 elements"},
      {op(variant("Import", map({{"name", text("w")}}))), "missing field `mnemonic`"},
      {op(variant("Import", text("m"))),
       "invalid type: string \"m\", expected struct variant WalletOperation::Import"},
      {op(text("Delete")), "unknown variant `Delete`, expected one of `Create`, `Import`, `Show`"},
      {op(uint(1)), "invalid type: integer `1`, expected enum"},
      {map({{"operation", text("Show")}, {"session_token", null()}}),
       "WalletRequest { operation: Show }"},
      {map({{"operation", text("Show")}, {"session_token", uint(7)}}),
       "invalid type: integer `7`, expected string"},
      {array({text("Show"), null()}), "invalid type: sequence, expected map"},
  });
  // The token is kept, though never shown.
  auto r = decode_wallet_request(map({{"operation", text("Show")}, {"session_token", text("t")}}).bytes);
  // Stops the test here on a failed decode, because the next line reads through the result.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->session_token, "t");
  // A null in second position is accepted as no name. The check below looks at the decoded value
  // directly, since the diagnostic text would hide the mnemonic.
  auto i = decode_wallet_request(op(variant("Import", array({text("m"), null()}))).bytes);
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(std::get<WalletOperation::Import>(i->operation.value).mnemonic, "m");
}

// ---------------------------------------------------------------------------------------
// Branch replication.

Cid cid_of(std::uint8_t fill) {
  Cid c;
  // Every byte gets the same value, which makes the id easy to recognise in hex and in the
  // expected texts. It is not the digest of any block used here, so such ids suit tests of form,
  // not of content.
  c.fill(fill);
  return c;
}

TEST(ReplicationRecords, WrittenForms) {
  BlockEntry entry{cid_of(7), {1, 2, 3}};
  // Read from the left: a2 is a map of two, 63 636964 the key cid, 5820 the head of a 32-byte
  // string filled with 07, 64 64617461 the key data, and 43 010203 three bytes. Both values are
  // written as byte strings, not as lists of integers.
  EXPECT_EQ(to_hex(encode(entry)),
            "a263636964582007070707070707070707070707070707070707070707070707070707070707076464"
            "61746143010203");
  // The entry's own encoding is placed unchanged into the array, so a block looks the same alone
  // and inside a push.
  EXPECT_EQ(encode(BlockPush{{entry}}),
            map({{"blocks", array({raw(encode(entry))})}}).bytes);
  BranchPullResponse done{core::parse_workspace_id(kWs).value(), "main", cid_of(1), 12};
  // The head is expected as a 32-byte string, like the cid of a block.
  EXPECT_EQ(encode(done), map({{"workspace_id", text(kWs)},
                               {"branch", text("main")},
                               {"head", bytes(std::vector<std::uint8_t>(32, 1))},
                               {"block_count", uint(12)}})
                              .bytes);
}

TEST(ReplicationRecords, Reads) {
  const Item cid = bytes(std::vector<std::uint8_t>(32, 7));
  const std::string cid_text =
      "[7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, "
      "7, 7, 7]";
  const std::string entry_text = "BlockEntry { cid: " + cid_text + ", data: [9] }";
  // 98 20 is the head of an array of 32 items. Each 7 added below is a complete one-byte integer,
  // so this is the cid in its list spelling.
  Item cid_as_ints = raw({0x98, 0x20});
  for (int i = 0; i < 32; ++i) cid_as_ints.bytes.push_back(7);
  // A byte string is read as a sequence of integers where a list is expected. Empty, it gives an
  // empty list; holding 5, it fails because an integer is no block. The wording differs from that
  // of a real array holding 5, and both texts are pinned. The unknown key x in the last row is
  // skipped.
  check_rows<BlockPush>({
      {map({{"blocks", array({})}}), "BlockPush { blocks: [] }"},
      {map({{"blocks", bytes({})}}), "BlockPush { blocks: [] }"},
      {map({{"blocks", bytes({5})}}), "invalid type: integer `5`, expected struct BlockEntry"},
      {map({{"blocks", array({uint(5)})}}), "invalid type: integer `5`, expected map"},
      {map({}), "missing field `blocks`"},
      {map({{"blocks", array({map({{"cid", cid}, {"data", bytes({9})}})})}, {"x", null()}}),
       "BlockPush { blocks: [" + entry_text + "] }"},
  });
  // Both spellings of the cid give the same value. The length must be exactly 32: 31 and 33 are
  // refused, neither padded nor cut. A repeated cid is refused even when both copies are equal,
  // and a text is reported as not being an array.
  check_rows<BlockEntry>({
      {map({{"cid", cid_as_ints}, {"data", bytes({9})}}), entry_text},
      {map({{"cid", cid}, {"data", bytes({9})}, {"extra", array({})}}), entry_text},
      {map({{"cid", cid}, {"cid", cid}, {"data", bytes({9})}}), "duplicate field `cid`"},
      {map({{"cid", bytes(std::vector<std::uint8_t>(31, 7))}, {"data", bytes({9})}}),
       "invalid length 31, expected 32 bytes"},
      {map({{"cid", bytes(std::vector<std::uint8_t>(33, 7))}, {"data", bytes({9})}}),
       "invalid length 33, expected 32 bytes"},
      {map({{"cid", text("x")}, {"data", bytes({9})}}), "invalid type: string, expected array"},
      {map({{"data", bytes({9})}}), "missing field `cid`"},
      {map({{"cid", cid}}), "missing field `data`"},
  });
  // The branch stays fixed while the id, head and count vary, so a row can fail on one field at a
  // time.
  const auto pull = [&](Item ws, Item head, Item count) {
    return map({{"workspace_id", std::move(ws)}, {"branch", text("main")},
                {"head", std::move(head)}, {"block_count", std::move(count)}});
  };
  const std::string head_text = cid_text;
  // Its UUID is valid and just the kind is wrong, which separates the refusal of a prefix from the
  // refusal of a UUID.
  const std::string branch_uuid = "urn:zinq:branch:" + std::string(kUuid);
  // The pusher requires only `commit_cid` and `accepted`; the others may be left out.
  check_rows<BranchAck>({
      {map({{"commit_cid", cid}, {"accepted", boolean(true)}}),
       "BranchAck { commit_cid: " + cid_text + ", accepted: true, reason: None, peer_head: None }"},
      {map({{"commit_cid", cid}, {"accepted", boolean(false)}, {"reason", text("stale")},
            {"peer_head", cid}}),
       "BranchAck { commit_cid: " + cid_text + ", accepted: false, reason: Some(\"stale\"), "
       "peer_head: Some(" + cid_text + ") }"},
      {map({{"accepted", boolean(true)}}), "missing field `commit_cid`"},
      {map({{"commit_cid", cid}}), "missing field `accepted`"},
  });
  // The second row lacks both previous_head and new_head but just new_head is reported, so a
  // missing previous_head counts as None in the same way as a null one.
  check_rows<BranchUpdate>({
      {map({{"workspace_id", text(kWs)}, {"branch", text("main")}, {"previous_head", null()},
            {"new_head", cid}}),
       "BranchUpdate { workspace_id: " + quote(kWs) + ", branch: \"main\", previous_head: None, "
       "new_head: " + cid_text + " }"},
      {map({{"workspace_id", text(kWs)}, {"branch", text("main")}}), "missing field `new_head`"},
  });
  // The count must fit in 32 bits: 4294967295 is accepted, and one more is refused instead of
  // wrapping to 0. A wrong kind of id and a bad UUID have different texts, both quoting the input.
  // When several fields are missing, the first in the record's order is named: block_count alone
  // leads to a complaint about workspace_id, not about branch or head.
  check_rows<BranchPullResponse>({
      {pull(text(kWs), cid, uint(0)), "BranchPullResponse { workspace_id: " + quote(kWs) +
                                          ", branch: \"main\", head: " + head_text +
                                          ", block_count: 0 }"},
      {pull(text(kWs), cid, uint(4294967295u)), "BranchPullResponse { workspace_id: " +
                                                    quote(kWs) + ", branch: \"main\", head: " +
                                                    head_text + ", block_count: 4294967295 }"},
      {pull(text(kWs), cid, uint(4294967296u)),
       "invalid value: integer `4294967296`, expected u32"},
      {pull(text(branch_uuid), cid, uint(0)),
       "invalid workspace_id: expected urn:zinq:{workspace,wallet,host,system,derived}:<uuid> "
       "(got: " + branch_uuid + ")"},
      {pull(text("urn:zinq:workspace:nope"), cid, uint(0)),
       "invalid workspace_id: invalid UUID after prefix (got: urn:zinq:workspace:nope)"},
      {pull(text(kWs), bytes({1, 2}), uint(0)), "invalid length 2, expected 32 bytes"},
      {map({{"block_count", uint(1)}}), "missing field `workspace_id`"},
      {map({{"workspace_id", text(kWs)}, {"head", cid}}), "missing field `branch`"},
      {map({{"workspace_id", text(kWs)}, {"branch", text("b")}, {"block_count", uint(1)}}),
       "missing field `head`"},
  });
}

TEST(ReplicationRecords, BlockIdsAreCheckedAgainstTheirBytes) {
  // BLAKE3 of the empty input and of "abc", the reference vectors.
  const auto digest = [](std::string_view hex_text) {
    // The text must hold exactly 64 hex digits. The copy does not check the length, so more would
    // write past the 32 bytes and fewer would leave the rest unset.
    Cid c;
    auto v = test::hex(hex_text);
    std::copy(v.begin(), v.end(), c.begin());
    return c;
  };
  const Cid empty = digest("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const Cid abc = digest("6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  // An empty block is valid and has a digest of its own. The other pairs cover a match, a change
  // in the last byte (c to d), and an id that belongs to different data.
  EXPECT_TRUE(block_entry_cid_matches(BlockEntry{empty, {}}));
  EXPECT_TRUE(block_entry_cid_matches(BlockEntry{abc, {'a', 'b', 'c'}}));
  EXPECT_FALSE(block_entry_cid_matches(BlockEntry{abc, {'a', 'b', 'd'}}));
  EXPECT_FALSE(block_entry_cid_matches(BlockEntry{empty, {'a', 'b', 'c'}}));
}

// ---------------------------------------------------------------------------------------
// Hosting and filter.

TEST(HostingRecords, WrittenForms) {
  // The node id is written as did:key, whichever spelling it was read from.
  WorkspaceHosting h;
  // The node id keeps its default here. An absent name and time are left out of the map, whereas
  // is_loaded is written even when false.
  h.workspace_id = core::parse_workspace_id(kWs).value();
  EXPECT_EQ(encode(h), map({{"workspace_id", text(kWs)},
                            {"node_id", text(core::zero_node_id().did())},
                            {"is_loaded", boolean(false)}})
                           .bytes);
  // The name is normalised when it is made from text, so "Edge One" goes out as "edge-one".
  h.node_name = core::node_name_from_text("Edge One").value();
  // Half a second is read from .5 and written as .500, since a fraction is filled up to
  // milliseconds.
  h.last_replicated = parse_instant("2026-12-17T11:13:56.5Z").value();
  h.is_loaded = true;
  EXPECT_EQ(encode(h), map({{"workspace_id", text(kWs)},
                            {"node_id", text(core::zero_node_id().did())},
                            {"node_name", text("edge-one")},
                            {"last_replicated", text("2026-12-17T11:13:56.500Z")},
                            {"is_loaded", boolean(true)}})
                           .bytes);
  // The default caller is the anonymous one and the default scope is All. An empty list of kinds
  // is left out, not written as an empty array.
  EXPECT_EQ(encode(WorkspaceFilter{}),
            map({{"caller_did", text("did:key:anonymous")}, {"scope", text("All")}}).bytes);
  // Kinds go out in lower case with underscores, HostRoot as host_root, while scopes keep their
  // capital, as in Mine. The two enumerations must not be given a common naming rule.
  WorkspaceFilter f{"did:key:z6Mk", WorkspaceFilterScope::Mine,
                    {WorkspaceKind::HostRoot, WorkspaceKind::Wallet}};
  EXPECT_EQ(encode(f), map({{"caller_did", text("did:key:z6Mk")},
                            {"scope", text("Mine")},
                            {"kinds", array({text("host_root"), text("wallet")})}})
                           .bytes);
}

TEST(HostingRecords, HostingReads) {
  // The same node in two spellings, hex and did:key. Rows that use either one expect the same
  // decoded text.
  const std::string zero_hex(64, '0');
  const std::string zero_did = core::zero_node_id().did();
  // Builds a record from the two required fields plus whatever a row adds. An Item without bytes
  // is not valid CBOR, so it can stand for "no node id given" and select the hex spelling.
  const auto hosting = [&](std::initializer_list<std::pair<std::string_view, Item>> extra,
                           Item node = Item{}) {
    std::vector<std::pair<std::string_view, Item>> entries = {
        {"workspace_id", text(kWs)}, {"node_id", node.bytes.empty() ? text(zero_hex) : node}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    CborWriter w;
    // The head must state the exact number of pairs that follow, two plus the extras; a wrong
    // count would make the rows fail for a reason they do not mean to test.
    w.map_head(entries.size());
    for (const auto& [k, v] : entries) {
      w.text(k);
      // The value is already encoded, so its bytes are appended as they are. Writing it through
      // the writer as a string would wrap it a second time.
      w.buffer().insert(w.buffer().end(), v.bytes.begin(), v.bytes.end());
    }
    return Item{w.take()};
  };
  // Composes the expected text from the parts that vary. The node id appears in hex whichever
  // spelling was read.
  const auto shown = [&](std::string name, std::string time, bool loaded) {
    return "WorkspaceHosting { workspace_id: " + quote(kWs) + ", node_id: " + quote(zero_hex) +
           ", node_name: " + name + ", last_replicated: " + time +
           ", is_loaded: " + (loaded ? "true" : "false") + " }";
  };
  const std::string bare = shown("None", "None", false);
  // Null and undefined count as absent for the optional fields, but is_loaded is defaulted and not
  // optional: leaving it out gives false, while null is refused. "  Edge  Node 7! " becomes
  // edge-node-7, with runs of other characters joined into one hyphen and none left at the ends.
  // Names stop at 63 bytes. Times are converted to UTC, so 13:00 at +02:00 reads as 11:00Z. A time
  // text of 4097 bytes is refused as a wrong type before it is parsed.
  check_rows<WorkspaceHosting>({
      {hosting({}), bare},
      {hosting({}, text(zero_did)), bare},
      {hosting({{"node_name", null()}, {"last_replicated", undefined()}}), bare},
      {hosting({{"node_name", text("  Edge  Node 7! ")}, {"is_loaded", boolean(true)}}),
       shown("Some(\"edge-node-7\")", "None", true)},
      {hosting({{"node_name", text(std::string(64, 'a'))}}),
       "node name is 64 bytes, exceeding the maximum of 63"},
      {hosting({{"is_loaded", null()}}), "expected bool"},
      {hosting({{"last_replicated", text("2026-12-17T13:00:00+02:00")}}),
       shown("None", "Some(\"2026-12-17T11:00:00Z\")", false)},
      {hosting({{"last_replicated", text("2026-12-17T11:00:00.25Z")}}),
       shown("None", "Some(\"2026-12-17T11:00:00.250Z\")", false)},
      {hosting({{"last_replicated", text("yesterday")}}), "input contains invalid characters"},
      {hosting({{"last_replicated", uint(5)}}), "invalid type: integer `5`, expected str"},
      {hosting({{"last_replicated", text(std::string(4097, '2'))}}),
       "invalid type: string, expected str"},
      {hosting({}, text("abc")), "invalid node_id: expected 64 lowercase hex characters (got: abc)"},
      {hosting({}, text("did:key:abc")), "invalid node_id: multibase decode failed (got: did:key:abc)"},
      {map({{"workspace_id", text("urn:zinq:workspace:x")}, {"node_id", text(zero_hex)}}),
       "invalid workspace_id: invalid UUID after prefix (got: urn:zinq:workspace:x)"},
      {map({{"node_id", text(zero_hex)}}), "missing field `workspace_id`"},
      {map({}), "missing field `workspace_id`"},
      {map({{"workspace_id", text(kWs)}}), "missing field `node_id`"},
  });
}

// The operation that carries a filter, as the workspace protocol declares it: `List` with a
// defaulted `filter`, so that {} and [] give the default filter.
struct ListOperation {
  struct List {
    WorkspaceFilter filter;
    friend bool operator==(const List&, const List&) = default;
    // The default applies when the filter is missing from the content as a whole. A filter that is
    // present is read by its own rules, without filling in what it lacks from here.
    static constexpr auto wire() { return struct_variant("List", defaulted("filter", &List::filter)); }
  };
  struct Ack {
    friend bool operator==(const Ack&, const Ack&) = default;
    static constexpr auto wire() { return unit_variant("Ack"); }
  };
  std::variant<List, Ack> value;
  // The name given here is the protocol's and not that of this struct. The alternative held in
  // value decides which name is written, and the name read decides which alternative is created.
  static constexpr auto wire() { return enumeration("WorkspaceOperation", &ListOperation::value); }
};

TEST(HostingRecords, FilterReads) {
  // The text of the default filter, shared by the rows that leave the filter out and those that
  // send the same values explicitly.
  const std::string anonymous =
      "List { filter: WorkspaceFilter { caller_did: \"did:key:anonymous\", scope: All, kinds: [] } }";
  const auto list = [](Item content) { return variant("List", std::move(content)); };
  // An absent filter is replaced by the default, but an empty map in its place is refused, because
  // caller_did is required once a filter is sent. Scope and kinds may be omitted, giving All and
  // an empty list. The names are matched exactly: Wallet and mine are refused for their case.
  // Fields may arrive in any order, as the last row shows with scope ahead of caller_did.
  check_rows<ListOperation>({
      {list(map({})), anonymous},
      {list(array({})), anonymous},
      {list(map({{"filter", map({})}})), "missing field `caller_did`"},
      {list(map({{"filter", uint(5)}})), "invalid type: integer `5`, expected map"},
      {list(array({map({{"caller_did", text("did:key:anonymous")}})})), anonymous},
      {list(map({{"filter", map({{"caller_did", text("did:key:anonymous")},
                                 {"kinds", array({text("host_root"), text("wallet")})}})}})),
       "List { filter: WorkspaceFilter { caller_did: \"did:key:anonymous\", scope: All, kinds: "
       "[HostRoot, Wallet] } }"},
      {list(map({{"filter", map({{"caller_did", text("did:key:anonymous")},
                                 {"kinds", array({})}})}})),
       anonymous},
      {list(map({{"filter", map({{"caller_did", text("d")}, {"kinds", array({text("Wallet")})}})}})),
       "unknown variant `Wallet`, expected one of `workspace`, `wallet`, `system`, `host_root`, "
       "`derived`"},
      {list(map({{"filter", map({{"caller_did", text("d")}, {"scope", text("mine")}})}})),
       "unknown variant `mine`, expected `All` or `Mine`"},
      {list(map({{"filter", map({{"scope", text("Mine")}, {"caller_did", text("d")}})}})),
       "List { filter: WorkspaceFilter { caller_did: \"d\", scope: Mine, kinds: [] } }"},
  });
  // The writer leaves out the empty kinds and the reader fills them in again, so the value must
  // survive the round trip unchanged.
  EXPECT_EQ(decode<WorkspaceFilter>(encode(default_workspace_filter())).value(),
            default_workspace_filter());
}

// ---------------------------------------------------------------------------------------
// Namespace records.

TEST(NamespaceRecords, WrittenForms) {
  // A missing source leaves no key behind, whereas the wallet request writes null for its absent
  // fields.
  EXPECT_EQ(encode(NamespaceEntry{"ex", "https://example.org/", std::nullopt}),
            map({{"prefix", text("ex")}, {"namespace", text("https://example.org/")}}).bytes);
  EXPECT_EQ(encode(NamespaceEntry{"ex", "n", NamespaceSource::AutoDetected}),
            map({{"prefix", text("ex")}, {"namespace", text("n")}, {"source", text("AutoDetected")}})
                .bytes);
  EXPECT_EQ(encode(NamespaceScanSuggestion{"n", "p", 3, true}),
            map({{"namespace", text("n")}, {"suggested_prefix", text("p")},
                 {"iri_count", uint(3)}, {"well_known", boolean(true)}})
                .bytes);
  // The third value is the optional loaded; being absent, it is missing from the expected map,
  // which holds five pairs.
  NamespaceStatsEntry stats{"n", NamespaceKind::Datatype, std::nullopt, 1, 2, 3};
  EXPECT_EQ(encode(stats), map({{"namespace", text("n")}, {"kind", text("Datatype")},
                                {"predicate_count", uint(1)}, {"subject_count", uint(2)},
                                {"object_count", uint(3)}})
                               .bytes);
  stats.loaded = false;
  // a6 is the head of a map with six pairs, one more than before. It shows that a loaded of false
  // is written and not mistaken for an absent one.
  EXPECT_EQ(encode(stats)[0], 0xa6);
}

TEST(NamespaceRecords, Reads) {
  const std::string plain = "NamespaceEntry { prefix: \"p\", namespace: \"n\", source: None }";
  // The source may be missing, null or undefined, with the same result. A record is accepted just
  // as a map: the list spelling that a variant's fields may use is refused here. With both prefix
  // and namespace missing, prefix is the one named.
  check_rows<NamespaceEntry>({
      {map({{"prefix", text("p")}, {"namespace", text("n")}}), plain},
      {map({{"prefix", text("p")}, {"namespace", text("n")}, {"source", null()}}), plain},
      {map({{"prefix", text("p")}, {"namespace", text("n")}, {"source", undefined()}}), plain},
      {map({{"prefix", text("p")}, {"namespace", text("n")}, {"source", text("Manual")}}),
       "NamespaceEntry { prefix: \"p\", namespace: \"n\", source: Some(Manual) }"},
      {map({{"prefix", text("p")}, {"namespace", text("n")}, {"source", text("manual")}}),
       "unknown variant `manual`, expected one of `WellKnown`, `Manual`, `AutoDetected`"},
      {map({{"namespace", text("n")}, {"source", text("Manual")}}), "missing field `prefix`"},
      {map({{"source", text("Manual")}}), "missing field `prefix`"},
      {array({text("p"), text("n"), null()}), "invalid type: sequence, expected map"},
  });
  // The two texts stay fixed so that the rows can vary the count and the flag.
  const auto suggestion = [](Item count, Item known) {
    return map({{"namespace", text("n")}, {"suggested_prefix", text("p")},
                {"iri_count", std::move(count)}, {"well_known", std::move(known)}});
  };
  // f9 4200 is 3.0 in half precision and is refused although it is a whole number. The largest
  // count accepted is 18446744073709551615, or 2^64-1. The next number, 2^64, has to be sent as a
  // tagged big number (c2, then nine bytes starting with 01) and is too large. Negative numbers
  // are refused, and 1 does not pass for true.
  check_rows<NamespaceScanSuggestion>({
      {suggestion(sint(-1), boolean(true)), "unexpected negative integer"},
      {suggestion(raw(hex("f9 4200")), boolean(true)),
       "invalid type: floating point `3.0`, expected integer"},
      {suggestion(uint(18446744073709551615u), boolean(true)),
       "NamespaceScanSuggestion { namespace: \"n\", suggested_prefix: \"p\", iri_count: "
       "18446744073709551615, well_known: true }"},
      {suggestion(raw(hex("c2 49 01 0000000000000000")), boolean(true)), "integer too large"},
      {suggestion(uint(1), uint(1)), "expected bool"},
  });
  // Takes the leading fields from the row and appends the three counters with the value 1, so the
  // rows can concentrate on kind and loaded.
  const auto stats = [](std::initializer_list<std::pair<std::string_view, Item>> head) {
    CborWriter w;
    // The 3 stands for the counters written by the loop below; the two have to be changed
    // together, or the map's head would not match its contents.
    w.map_head(head.size() + 3);
    for (const auto& [k, v] : head) {
      w.text(k);
      w.buffer().insert(w.buffer().end(), v.bytes.begin(), v.bytes.end());
    }
    for (auto key : {"predicate_count", "subject_count", "object_count"}) {
      w.text(key);
      w.unsigned_int(1);
    }
    return Item{w.take()};
  };
  const std::string no_loaded =
      "NamespaceStatsEntry { namespace: \"n\", kind: Shape, loaded: None, predicate_count: 1, "
      "subject_count: 1, object_count: 1 }";
  // A null loaded reads the same as a missing one. In the third row a missing kind is reported
  // even though the counters after it are valid.
  check_rows<NamespaceStatsEntry>({
      {stats({{"namespace", text("n")}, {"kind", text("Shape")}}), no_loaded},
      {stats({{"namespace", text("n")}, {"kind", text("Shape")}, {"loaded", null()}}), no_loaded},
      {stats({{"namespace", text("n")}, {"kind", text("Shape")}, {"loaded", boolean(true)}}),
       "NamespaceStatsEntry { namespace: \"n\", kind: Shape, loaded: Some(true), "
       "predicate_count: 1, subject_count: 1, object_count: 1 }"},
      {stats({{"namespace", text("n")}}), "missing field `kind`"},
      {stats({{"namespace", text("n")}, {"kind", text("Class")}}),
       "unknown variant `Class`, expected one of `Ontology`, `Shape`, `Datatype`, `Resource`"},
  });
  // A list of entries fails as a whole on its first faulty element.
  struct Namespaces {
    std::vector<NamespaceEntry> entries;
    // A small record made for this test, so that a list of entries can be read through the same
    // machinery as the protocol's own records.
    static constexpr auto wire() { return record("Namespaces", required("entries", &Namespaces::entries)); }
  };
  // The second element lacks its namespace and the first is fine, yet no partial list is returned.
  // The message does not say which element was at fault.
  check_rows<Namespaces>({
      {map({{"entries", array({})}}), "Namespaces { entries: [] }"},
      {map({{"entries", array({map({{"prefix", text("a")}, {"namespace", text("n")}}),
                                map({{"prefix", text("b")}})})}}),
       "missing field `namespace`"},
  });
}

// ---------------------------------------------------------------------------------------
// Capabilities, mounts, trees and members.

TEST(ListingRecords, WrittenForms) {
  // The alias is the last value and is absent, but it is written as null. Compare the tree entry
  // below, whose absent parent is left out.
  MountEntry mount{core::parse_workspace_id(kWs).value(), "main", 2, MountType::ReferenceData,
                   std::nullopt};
  EXPECT_EQ(encode(mount), map({{"source_workspace_id", text(kWs)},
                                {"branch", text("main")},
                                {"mount_order", uint(2)},
                                {"mount_type", text("reference-data")},
                                {"alias", null()}})
                               .bytes);
  TreeEntry tree{core::parse_workspace_id(kWs).value(), "t", std::nullopt, 0};
  EXPECT_EQ(encode(tree),
            map({{"id", text(kWs)}, {"name", text("t")}, {"depth", uint(0)}}).bytes);
  // The entry is made its own parent merely to have a valid id at hand. a4 is the head of a map
  // with four pairs, one more than the three written without a parent.
  tree.parent_id = tree.id;
  EXPECT_EQ(encode(tree)[0], 0xa4);
  EXPECT_EQ(encode(MemberEntry{"did:key:z", "Owner", "Active"}),
            map({{"did", text("did:key:z")}, {"role", text("Owner")}, {"state", text("Active")}})
                .bytes);
  EXPECT_EQ(encode(WorkspaceApiCapabilities{true, false, true}),
            map({{"supports_tree", boolean(true)},
                 {"supports_mount_scope", boolean(false)},
                 {"private_requires_auth", boolean(true)}})
                .bytes);
}

TEST(ListingRecords, Reads) {
  // The key of the first field can be replaced, which lets a row send the id under a wrong name
  // while the rest of the record stays valid.
  const auto mount = [](Item type, Item order, std::string_view first_key = "source_workspace_id") {
    return map({{first_key, text(kWs)}, {"branch", text("main")}, {"mount_order", std::move(order)},
                {"mount_type", std::move(type)}});
  };
  // The end of the message for an unknown mount type. It lists the names as they are sent, and the
  // test depends on their order.
  const std::string mount_types =
      "one of `ontology`, `schema`, `reference-data`, `content`, `inferred`, `derived`";
  // Types are sent in lower case with hyphens, so the spellings ReferenceData and Ontology are
  // refused, as is a number in their place. The order has the same 32-bit limit as the block
  // count. An id under the key source_workspace is skipped as unknown and then reported as
  // missing. An alias that is left out reads as None.
  check_rows<MountEntry>({
      {mount(text("reference-data"), uint(4294967295u)),
       "MountEntry { source_workspace_id: " + quote(kWs) +
           ", branch: \"main\", mount_order: 4294967295, mount_type: ReferenceData, alias: None }"},
      {mount(text("ReferenceData"), uint(1)),
       "unknown variant `ReferenceData`, expected " + mount_types},
      {mount(text("Ontology"), uint(1)), "unknown variant `Ontology`, expected " + mount_types},
      {mount(uint(2), uint(1)), "invalid type: integer `2`, expected enum"},
      {mount(text("schema"), uint(4294967296u)), "invalid value: integer `4294967296`, expected u32"},
      {mount(text("schema"), uint(1), "source_workspace"), "missing field `source_workspace_id`"},
      {map({{"source_workspace_id", text(kWs)}, {"mount_order", uint(1)},
            {"mount_type", text("content")}, {"alias", text("a")}}),
       "missing field `branch`"},
  });
  // Pins the number behind the name: reference-data, third in the list, has the value 2.
  // Reordering the enumeration would break this even if the names still read correctly.
  EXPECT_EQ(decode<MountEntry>(mount(text("reference-data"), uint(1)).bytes)->mount_type,
            MountType{2});
  const std::string branch_uuid = "urn:zinq:branch:" + std::string(kUuid);
  // The parent may be null or an id of its own. Faults in id and in parent_id are both reported as
  // an invalid workspace_id, so the text names the kind of value and not the field it came from.
  check_rows<TreeEntry>({
      {map({{"id", text(kWs)}, {"name", text("t")}, {"parent_id", null()}, {"depth", uint(1)}}),
       "TreeEntry { id: " + quote(kWs) + ", name: \"t\", parent_id: None, depth: 1 }"},
      {map({{"id", text(kWs)}, {"name", text("t")}, {"parent_id", text(kWs)}, {"depth", uint(1)}}),
       "TreeEntry { id: " + quote(kWs) + ", name: \"t\", parent_id: Some(" + quote(kWs) +
           "), depth: 1 }"},
      {map({{"id", text(kWs)}, {"name", text("t")}, {"parent_id", text(branch_uuid)},
            {"depth", uint(1)}}),
       "invalid workspace_id: expected urn:zinq:{workspace,wallet,host,system,derived}:<uuid> "
       "(got: " + branch_uuid + ")"},
      {map({{"id", text("urn:zinq:host:not-a-uuid")}, {"name", text("t")}, {"depth", uint(1)}}),
       "invalid workspace_id: invalid UUID after prefix (got: urn:zinq:host:not-a-uuid)"},
  });
  // Role and state are free text: an unfamiliar role and an empty state are kept as they are. Just
  // the type is checked, so a map is refused.
  check_rows<MemberEntry>({
      {map({{"did", text("x")}, {"role", text("Anything")}, {"state", text("")}}),
       "MemberEntry { did: \"x\", role: \"Anything\", state: \"\" }"},
      {map({{"did", text("x")}, {"role", map({})}, {"state", text("s")}}),
       "invalid type: map, expected string"},
  });
  // None of the three flags has a default. With several missing, supports_tree is named because it
  // comes first, and the integers 0 and 1 are not taken for false and true, wherever in the record
  // they stand.
  check_rows<WorkspaceApiCapabilities>({
      {map({}), "missing field `supports_tree`"},
      {map({{"private_requires_auth", boolean(true)}}), "missing field `supports_tree`"},
      {map({{"supports_tree", uint(1)}, {"supports_mount_scope", boolean(true)},
            {"private_requires_auth", boolean(true)}}),
       "expected bool"},
      {map({{"supports_tree", boolean(false)}, {"supports_mount_scope", boolean(true)},
            {"private_requires_auth", uint(0)}}),
       "expected bool"},
  });
}

}  // namespace
}  // namespace zinq::protocol::records_test
