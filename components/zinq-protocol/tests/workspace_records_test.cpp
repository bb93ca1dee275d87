// The workspace protocol's records and the query stream: the written forms the node must
// produce byte for byte (named fields even for one field, the 10-entry profile and where its
// optional keys go, null versus omission, the 16-byte request id, 500 as 19 01 F4), the
// criterion catch-all, the enumerations of the record family, and cbor2 reading what we write.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor_build.hpp"
#include "python_oracle.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/peer_address.hpp"
#include "zinq/protocol/records/query_stream.hpp"
#include "zinq/protocol/records/results.hpp"

namespace zinq::protocol::workspace_records_test {
namespace {

using namespace test;

// Gives the decoded value's diagnostic text or the refusal as one string. Semantic errors give the
// bare message, so the expected strings need no surrounding detail.
template <class T>
std::string read_as(const std::vector<std::uint8_t>& input) {
  auto r = decode<T>(input);
  if (r) return diagnostic_text(*r);
  return r.error().kind == RecordError::Kind::Semantic ? r.error().message : r.error().to_string();
}

// The Python script in the last test repeats both ids as literals, so a change here must be made
// there as well.
constexpr const char* kW = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01";
constexpr const char* kP = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a02";

core::WorkspaceId ws(std::string_view text) { return core::parse_workspace_id(text).value(); }
// Returns an optional so that it can stand in a request row where other rows put std::nullopt.
std::optional<core::BranchRef> main_branch() { return core::parse_branch_ref("main").value(); }

// Sets the id, the name and the two flags. The zero counts, the kind workspace and the visibility
// private that profile10 expects come from the defaults.
WorkspaceProfile local_profile() {
  WorkspaceProfile p;
  p.workspace_id = core::parse_workspace_id(kW).value();
  p.name = core::workspace_name_from_text("w").value();
  p.is_active = true;
  p.is_loaded = true;
  return p;
}

// The written form of local_profile(), key by key in order. The two must be changed together, and
// the workspace list response below nests this item too.
Item profile10() {
  return map({{"workspace_id", text(kW)}, {"name", text("w")},
              {"kind", text("workspace")}, {"visibility", text("private")},
              {"member_count", uint(0)}, {"page_count", uint(0)}, {"branch_count", uint(0)},
              {"mount_count", uint(0)}, {"is_active", boolean(true)}, {"is_loaded", boolean(true)}});
}

// Each request is checked in both directions: its exact bytes, then reading those bytes back to an
// equal request.
TEST(WorkspaceRecords, RequestsAsTheNodeWritesThem) {
  using Op = WorkspaceOperation;
  struct Row {
    WorkspaceRequest request;
    Item expected;
  };
  WorkspaceFilter with_kinds;
  // Only kinds is set, so the caller_did and scope in the expected filter are still the defaults,
  // and kinds is added after them.
  with_kinds.kinds = {WorkspaceKind::Wallet};
  // Absent optionals leave no key: session_token, kinds, branch_ref and the ontology's branch each
  // vanish when unset. The default filter, by contrast, is written out in full. The retention row
  // starts from 90,500 ms and expects idle_ttl 90, so the part below a whole second is dropped.
  // That happens before the request is stored, or the comparison after the round trip would fail.
  const std::vector<Row> rows = {
      {{1, {Op::Info{ws(kW)}}, std::nullopt},
       map({{"version", uint(1)}, {"operation", variant("Info", map({{"workspace_id", text(kW)}}))}})},
      {{1, {Op::List{}}, "tok"},
       map({{"version", uint(1)},
            {"operation", variant("List", map({{"filter", map({{"caller_did", text("did:key:anonymous")},
                                                               {"scope", text("All")}})}}))},
            {"session_token", text("tok")}})},
      {{1, {Op::List{with_kinds}}, std::nullopt},
       map({{"version", uint(1)},
            {"operation", variant("List", map({{"filter", map({{"caller_did", text("did:key:anonymous")},
                                                               {"scope", text("All")},
                                                               {"kinds", array({text("wallet")})}})}}))}})},
      {{1, {Op::ListNamespaces{ws(kW), std::nullopt}}, std::nullopt},
       map({{"version", uint(1)}, {"operation", variant("ListNamespaces", map({{"workspace_id", text(kW)}}))}})},
      {{1, {Op::ListNamespaces{ws(kW), main_branch()}}, std::nullopt},
       map({{"version", uint(1)},
            {"operation", variant("ListNamespaces", map({{"workspace_id", text(kW)}, {"branch_ref", text("main")}}))}})},
      {{1, {Op::SetRetention{ws(kW), retention_on_demand(std::chrono::milliseconds(90'500))}}, std::nullopt},
       map({{"version", uint(1)},
            {"operation", variant("SetRetention", map({{"workspace_id", text(kW)},
                                                       {"policy", variant("OnDemand", map({{"idle_ttl", uint(90)}}))}}))}})},
      {{1, {Op::Create{"n", WorkspaceKind::HostRoot, std::nullopt}}, std::nullopt},
       map({{"version", uint(1)},
            {"operation", variant("Create", map({{"name", text("n")}, {"workspace_type", text("host_root")}}))}})},
      {{1, {Op::GetOntology{ws(kW), std::nullopt, "urn:g"}}, std::nullopt},
       map({{"version", uint(1)},
            {"operation", variant("GetOntology", map({{"workspace_id", text(kW)}, {"graph_iri", text("urn:g")}}))}})},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_hex(encode(row.request)), to_hex(row.expected.bytes));
    // Comparing whole requests also shows that an omitted key reads back as an unset optional and
    // not as an empty value.
    EXPECT_EQ(decode_workspace_request(encode(row.request)).value(), row.request);
  }
  // A List without a filter reads as the default filter, in map and array form.
  for (const Item& in : {variant("List", map({})), variant("List", array({}))}) {
    auto r = decode<WorkspaceOperation>(in.bytes);
    ASSERT_TRUE(r) << r.error().to_string();
    // Both empty forms must give the same filter that a caller gets by default, so a client may
    // leave the filter out.
    EXPECT_EQ(std::get<Op::List>(r->value).filter, default_workspace_filter());
  }
  // A variant with one field still needs its fields in a map; the bare value is refused with the
  // variant named.
  EXPECT_EQ(read_as<WorkspaceOperation>(variant("Info", text(kW)).bytes),
            std::string("invalid type: string \"") + kW + "\", expected struct variant WorkspaceOperation::Info");
  // The key of the outer map is taken as the variant's name, so operation itself is what is
  // unknown here. The first 16 characters are the fixed start of the message, which leaves the
  // list of names after it open.
  EXPECT_EQ(read_as<WorkspaceOperation>(map({{"operation", text("Info")}}).bytes).substr(0, 16),
            "unknown variant ");
}

TEST(WorkspaceRecords, ResponsesAndProfiles) {
  EXPECT_EQ(to_hex(encode(local_profile())), to_hex(profile10().bytes));
  // 0xAA is a map head with 10 entries (0xA0 | 10).
  EXPECT_EQ(encode(local_profile())[0], 0xAA);

  WorkspaceProfile mdns = local_profile();
  mdns.source = AddrSource::Mdns;
  mdns.retention_policy = RetentionPolicy{RetentionPolicy::AlwaysLoaded{}};
  // Instants count from the Unix epoch, so this is one second into 1970.
  mdns.last_seen = Instant{} + std::chrono::seconds(1);
  const auto mdns_hex = to_hex(encode(mdns));
  // Finds where a key is written. The search text includes the key's length byte, so a longer key
  // starting with the same letters does not match.
  const auto at = [&](std::string_view key) { return mdns_hex.find(to_hex(text(key).bytes)); };
  EXPECT_LT(at("retention_policy"), at("source"));
  EXPECT_LT(at("source"), at("last_seen"));
  // Three optional keys on top of the 10 fixed ones make 13, hence 0xAD. This also shows that
  // last_seen is present: for a missing key find returns npos, which would pass the order check
  // above.
  EXPECT_EQ(encode(mdns)[0], 0xAD);
  // The extra parentheses around the expected response are needed because the preprocessor would
  // otherwise split the macro's arguments at the commas inside the braces.
  EXPECT_EQ(decode_workspace_response(encode(WorkspaceResponse{1, {WorkspaceResult::Ok{{WorkspacePayload::WorkspaceDetail{mdns}}}}}))
                .value(),
            (WorkspaceResponse{1, {WorkspaceResult::Ok{{WorkspacePayload::WorkspaceDetail{mdns}}}}}));

  struct Row {
    WorkspaceResponse response;
    Item expected;
  };
  // The order 0, the type ontology and the null alias in the expected entry come from defaults.
  MountEntry mount;
  const std::string mount_ws = "urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47";
  mount.source_workspace_id = core::parse_workspace_id(mount_ws).value();
  mount.branch = "main";
  // The payloads show the shapes a result can take: Ack carries nothing and is a bare text,
  // OwnerDid holds its value directly, MountList holds an array, and WorkspaceList holds a map.
  // Here active_workspace_id and alias are written as null when unset, while the profile's own
  // optionals are left out.
  const std::vector<Row> rows = {
      {{2, {WorkspaceResult::Ok{{WorkspacePayload::Ack{}}}}},
       map({{"version", uint(2)}, {"result", map({{"Ok", text("Ack")}})}})},
      {{1, {WorkspaceResult::Error{{"NOT_FOUND", "no such workspace"}}}},
       map({{"version", uint(1)},
            {"result", map({{"Error", map({{"code", text("NOT_FOUND")}, {"message", text("no such workspace")}})}})}})},
      {{1, {WorkspaceResult::Ok{{WorkspacePayload::WorkspaceList{{"All", std::nullopt, {local_profile()}, {}}}}}}},
       map({{"version", uint(1)},
            {"result", map({{"Ok", variant("WorkspaceList",
                                           map({{"scope", text("All")}, {"active_workspace_id", null()},
                                                {"workspaces", array({profile10()})},
                                                {"capabilities", map({{"supports_tree", boolean(false)},
                                                                      {"supports_mount_scope", boolean(false)},
                                                                      {"private_requires_auth", boolean(false)}})}}))}})}})},
      {{1, {WorkspaceResult::Ok{{WorkspacePayload::MountList{{mount}}}}}},
       map({{"version", uint(1)},
            {"result", map({{"Ok", variant("MountList", array({map({{"source_workspace_id", text(mount_ws)},
                                                                    {"branch", text("main")},
                                                                    {"mount_order", uint(0)},
                                                                    {"mount_type", text("ontology")},
                                                                    {"alias", null()}})}))}})}})},
      {{1, {WorkspaceResult::Ok{{WorkspacePayload::OwnerDid{"did:key:o"}}}}},
       map({{"version", uint(1)}, {"result", map({{"Ok", variant("OwnerDid", text("did:key:o"))}})}})},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_hex(encode(row.response)), to_hex(row.expected.bytes));
    EXPECT_EQ(decode_workspace_response(encode(row.response)).value(), row.response);
  }
}

TEST(WorkspaceRecords, QueryStreamAndCriteria) {
  // Nothing but these fields and the default version is written: the empty criteria list and the
  // two unset texts have no keys, which leaves 4 entries (A4).
  WorkspaceQueryStreamRequest bare;
  bare.request_id[0] = 0xAB;
  bare.ttl = 3;
  bare.max_results = 500;
  // In the expected bytes, 50 heads a byte string of 16 bytes: AB, then 15 zero bytes spelled as
  // 30 hex digits.
  EXPECT_EQ(to_hex(encode(bare)),
            to_hex(hex("A4 67 76657273696F6E 01 6A 726571756573745F6964 50 AB" +
                              std::string(30, '0') + " 63 74746C 03 6B 6D61785F726573756C7473 1901F4")));
  WorkspaceQueryStreamRequest full = bare;
  full.criteria = {{WorkspaceCriterion::IsPublic{}}, {WorkspaceCriterion::HasKind{WorkspaceKind::Wallet}}};
  full.session_token = "s";
  full.forwarded_api_key = "k";
  const auto written = encode(full);
  // Criteria, session_token and forwarded_api_key each add one entry to the four of the bare
  // request, giving 0xA7.
  EXPECT_EQ(written[0], 0xA7);
  EXPECT_NE(to_hex(written).find(to_hex(array({text("IsPublic"), variant("HasKind", text("wallet"))}).bytes)),
            std::string::npos);
  EXPECT_EQ(decode_workspace_query_stream_request(written).value(), full);
  // The forwarded key must not show up in diagnostic text. Searching with the quotes keeps the
  // letter k inside other words from matching.
  EXPECT_EQ(diagnostic_text(full).find("\"k\""), std::string::npos);

  struct Row {
    Item input;
    std::string outcome;
  };
  // A criterion with an unfamiliar name reads as Unknown whatever it carries: nothing, nested
  // arrays and maps, or even a key that is a byte string (42 FF FE). This leniency stops at the
  // name: HasKind is known, so its misspelt value host-root is an error and not Unknown.
  const std::vector<Row> rows = {
      {text("HasTag"), "Unknown"},
      {raw(hex("A1 42 FF FE 82 01 02")), "Unknown"},
      {variant("HasTag", array({map({{"deep", array({uint(1)})}}), text("x")})), "Unknown"},
      {text("Unknown"), "Unknown"},
      {text("IsPublic"), "IsPublic"},
      {variant("HasKind", text("host-root")),
       "unknown variant `host-root`, expected one of `workspace`, `wallet`, `system`, `host_root`, `derived`"},
      {variant("MinPageCount", uint(7)), "MinPageCount(7)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(read_as<WorkspaceCriterion>(row.input.bytes), row.outcome) << to_hex(row.input.bytes);
  }
  // A bare name whose variant carries a value is refused, and the list after it is not read on.
  EXPECT_EQ(read_as<std::vector<WorkspaceCriterion>>(array({text("HasKind"), text("wallet")}).bytes),
            "invalid type: unit variant, expected newtype variant");
  // An unknown criterion inside a request leaves the rest of the request readable.
  auto mixed = map({{"version", uint(1)}, {"request_id", test::bytes(std::vector<std::uint8_t>(16, 1))},
                    {"criteria", array({variant("HasTag", map({{"a", uint(1)}})), text("IsPublic")})},
                    {"ttl", uint(1)}, {"max_results", uint(2)}, {"extra", null()}});
  // Decoding has to step over the whole payload of HasTag to reach IsPublic and the keys after the
  // list, and also skip the extra key.
  auto read = decode_workspace_query_stream_request(mixed.bytes);
  ASSERT_TRUE(read) << read.error().to_string();
  // The unfamiliar criterion keeps its place in the list instead of being dropped.
  EXPECT_EQ(read->criteria.size(), 2u);
  // Its name and payload are not kept, so writing it again gives plain Unknown and not the HasTag
  // that was read.
  EXPECT_EQ(encode(read->criteria[0]), text("Unknown").bytes);
  EXPECT_EQ(workspace_query_request_field_from_name("forwarded_api_key"), 6u);
  // A name that is not one of the request's keys gives nullopt.
  EXPECT_EQ(workspace_query_request_field_from_name("limit"), std::nullopt);

  // Enumerations of the record family.
  EXPECT_EQ(read_as<MountType>(text("reference_data").bytes).substr(0, 33), "unknown variant `reference_data`,");
  // With a single accepted name the message says expected, without the words one of that longer
  // lists have.
  EXPECT_EQ(read_as<ReasoningProfile>(text("OwlRl").bytes), "unknown variant `OwlRl`, expected `Rdfs`");
  EXPECT_EQ(encode(ResultFormat::NTriples), text("NTriples").bytes);
  EXPECT_EQ(encode(StatementLanguage::Gql), text("Gql").bytes);
  // 10.0.0.7:4433.
  EXPECT_EQ(to_hex(encode(IpSocketAddr::v4_addr({10, 0, 0, 7}, 4433))),
            to_hex(hex("A1 62 5634 82 84 0A 00 00 07 19 1151")));
}

// Fills optional keys that the tests above leave unset, and has an independent decoder confirm
// their names, values and places.
TEST(WorkspaceRecords, Cbor2ReadsWhatWeWrite) {
  if (!cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  WorkspaceProfile p = local_profile();
  p.owner_dids = {"did:key:a"};
  p.caller_role = MemberRole::Owner;
  p.join_policy = JoinPolicy::AutoJoinSelfScopedWrite;
  p.retention_policy = RetentionPolicy{RetentionPolicy::OnDemand{90}};
  p.source = AddrSource::NativeMdns;
  // Half a second is included to show that milliseconds survive: the script expects the text
  // 1970-01-01T00:00:01.500Z.
  p.last_verified = Instant{} + std::chrono::milliseconds(1500);
  // Too large for 32 bits, so the count must be written with an eight-byte integer head.
  p.page_count = 1ull << 40;
  p.parent_id = core::parse_workspace_id(kP).value();
  WorkspaceQueryStreamItem item;
  item.request_id.fill(7);
  item.profile = p;
  // Three conditions are joined in the one printed result. Dict equality ignores order, so the
  // profile's key order is compared separately, and the last condition requires cbor2 to encode
  // the same value to exactly our bytes. The optional keys sit among the fixed ones, for example
  // owner_dids after visibility and parent_id at the end.
  const std::string out = run_python(R"py(
import sys, cbor2
data = bytes.fromhex(sys.stdin.read().strip())
value = {'request_id': bytes([7] * 16), 'profile': {'workspace_id': 'urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a01', 'name': 'w',
  'kind': 'workspace', 'visibility': 'private', 'owner_dids': ['did:key:a'], 'caller_role': 'Owner',
  'member_count': 0, 'join_policy': 'AutoJoinSelfScopedWrite', 'retention_policy': {'OnDemand': {'idle_ttl': 90}},
  'source': 'native_mdns', 'last_verified': '1970-01-01T00:00:01.500Z', 'page_count': 1 << 40,
  'branch_count': 0, 'mount_count': 0, 'is_active': True, 'is_loaded': True, 'parent_id': 'urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a02'}}
got = cbor2.loads(data)
print(got == value and list(got['profile']) == list(value['profile']) and cbor2.dumps(value) == data)
)py",
                                     to_hex(encode(item)));
  // The newline is the one print adds; any condition that fails gives False instead.
  EXPECT_EQ(out, "True\n");
}

}  // namespace
}  // namespace zinq::protocol::workspace_records_test
