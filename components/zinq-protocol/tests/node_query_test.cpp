// The node-query stream records: written forms checked by python3-cbor2, the reading rules as
// one table of cbor2-made inputs, and criterion matching as one table over a few profiles,
// without a single allocation.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "counting_heap.hpp"
#include "python_oracle.hpp"
#include "test_util.hpp"
#include "zinq/protocol/records/node_query.hpp"

namespace zinq::protocol::node_query_test {
namespace {

// Two of the tests pass data between this codec and Python's cbor2, and the third stays in C++.
// The first encodes records here and has a script decode, re-encode and print them, while the
// second has cbor2 build inputs that the decoders here must accept or refuse. Both skip themselves
// when cbor2 is missing. The third runs criterion_matches over a table of criteria and five
// profiles while counting_heap watches, and compares the answers afterwards. The same fixed
// request id, node ids and base profile serve throughout, so results are repeatable.
constexpr const char* kPeer = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
constexpr const char* kOther = "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp";
constexpr const char* kWs = "urn:zinq:workspace:0b8f8c7e-2d4a-4b6e-9a51-3c2f1d0e9a01";

// Fills the id with consecutive bytes starting at first, so rid(0) is 00 to 0f and rid(0x10) is 10
// to 1f. Distinct bytes make a shifted, reversed or cut id show up in the printed output.
RequestId rid(std::uint8_t first) {
  RequestId r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(first + i);
  return r;
}

// Several checks call this anew for both sides of a comparison, so up_since is set to a fixed
// instant and two calls must give equal profiles.
NodeProfile sample_profile() {
  auto p = node_profile_new(core::parse_node_id_text(kPeer).value(), core::node_name_from_text("edge-one").value());
  p.up_since = parse_instant("2026-12-17T11:13:56Z").value();
  return p;
}

TEST(NodeQueryRecords, WrittenFormsAsCbor2ReadsThem) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  // Without criteria the key itself is left out: the expected text for this request has no
  // 'criteria' entry.
  NodeQueryStreamRequest empty{1, rid(0), {}, 3, 50};
  // The criteria cover the written shapes: a bare name, a one-entry map holding a number, and a
  // one-entry map holding a list. The ttl of 255 and max_results of 65535 are the largest accepted
  // values; ReadingRules shows 256 and 65536 being refused.
  NodeQueryStreamRequest full{1, rid(0x10),
                              {NodeCriterion{NodeCriterion::IsHost{}}, NodeCriterion{NodeCriterion::MinPageCount{100}},
                               NodeCriterion{NodeCriterion::HasAnyNodeId{{core::parse_node_id_text(kPeer).value()}}},
                               NodeCriterion{NodeCriterion::Unknown{}}},
                              255, 65535};
  // One record per line in hex, which holds no spaces, so the script's split() yields one record
  // per token. The order here must match the order of the expected lines below.
  std::string input = test::to_hex(encode_node_query_stream_request(empty)) + "\n" +
                      test::to_hex(encode_node_query_stream_request(full)) + "\n" +
                      test::to_hex(encode_node_query_stream_end(rid(0), 7)) + "\n" +
                      test::to_hex(encode_node_query_stream_item(rid(0), sample_profile())) + "\n";
  // Since cbor2 writes definite lengths and the shortest heads, equal bytes after dumps show that
  // the encoder does so too. The profile is cut down to its node_id after that comparison, so the
  // whole profile is still checked while the printed line stays short. A failed assert makes
  // Python exit with an error, which run_python reports.
  auto out = test::run_python(R"py(
import sys, cbor2
for line in sys.stdin.read().split():
    d = bytes.fromhex(line)
    m = cbor2.loads(d)
    assert cbor2.dumps(m) == d, line
    if "profile" in m:
        m["profile"] = m["profile"]["node_id"]
    print(repr(m))
)py",
                              input);
  // This is Python's repr of the sixteen bytes, which prints 09, 0a and 0d as \t, \n and \r and
  // the other bytes here as \x escapes.
  const std::string ids0 = "b'\\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0b\\x0c\\r\\x0e\\x0f'";
  // A Python dict keeps insertion order, so this comparison also pins the order in which the keys
  // are written.
  EXPECT_EQ(out,
            "{'version': 1, 'request_id': " + ids0 + ", 'ttl': 3, 'max_results': 50}\n"
            "{'version': 1, 'request_id': b'\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1a\\x1b\\x1c\\x1d\\x1e\\x1f', "
            "'criteria': ['IsHost', {'MinPageCount': 100}, {'HasAnyNodeId': ['" + std::string(kPeer) +
                "']}, 'Unknown'], 'ttl': 255, 'max_results': 65535}\n"
                "{'request_id': " + ids0 + ", 'count': 7}\n"
                "{'request_id': " + ids0 + ", 'profile': '" + kPeer + "'}\n");
  // The item writer and the declared record give the same bytes, and both read back.
  EXPECT_EQ(encode_node_query_stream_item(rid(0), sample_profile()),
            encode(NodeQueryStreamItem{rid(0), sample_profile()}));
  auto item = decode_node_query_stream_item(encode_node_query_stream_item(rid(0), sample_profile()));
  ASSERT_TRUE(item) << item.error().to_string();
  EXPECT_EQ(item->profile, sample_profile());
  // The Unknown criterion in full takes part in this round trip as well: it is written under its
  // own name and must come back equal.
  EXPECT_EQ(decode_node_query_stream_request(encode_node_query_stream_request(full)).value(), full);
  EXPECT_EQ(decode_node_query_stream_end(encode_node_query_stream_end(rid(0), 7)).value(),
            (NodeQueryStreamEnd{rid(0), 7}));
}

TEST(NodeQueryRecords, ReadingRules) {
  if (!test::cbor2_available()) GTEST_SKIP() << "python3-cbor2 not installed";
  // name, record kind (r: request, e: end), python map, expected: "ok" or an error's start.
  struct Row {
    const char* name;
    char kind;
    // An expression pasted into the script, where R stands for the sixteen bytes 00 to 0f.
    const char* python;
    // For an accepted row the number after "ok:" is the count of criteria in a request, or the
    // count field of an end record. A bare "error" accepts whatever error comes, while a longer
    // error text must match whole.
    const char* outcome;
  };
  // The limits are tried from both sides where it matters: ids of 15 and 17 bytes are refused
  // around the valid 16, and a count of 2**32 - 1 = 4294967295 is read while 2**32 is refused.
  const std::vector<Row> rows = {
      {"no criteria key", 'r', "{'version': 1, 'request_id': R, 'ttl': 1, 'max_results': 5}", "ok:0"},
      {"extra keys", 'r', "{'x': [1], 'version': 1, 'request_id': R, 'ttl': 1, 'max_results': 5, b'y': None}", "ok:0"},
      {"unknown criterion", 'r', "{'version': 1, 'request_id': R, 'ttl': 1, 'max_results': 5, 'criteria': ['IsBlue']}",
       "ok:1"},
      {"ttl 256", 'r', "{'version': 1, 'request_id': R, 'ttl': 256, 'max_results': 5}", "error"},
      {"max_results 65536", 'r', "{'version': 1, 'request_id': R, 'ttl': 1, 'max_results': 65536}", "error"},
      {"request id of 15 bytes", 'r', "{'version': 1, 'request_id': R[:15], 'ttl': 1, 'max_results': 5}", "error"},
      {"request id of 17 bytes", 'r', "{'version': 1, 'request_id': R + b'x', 'ttl': 1, 'max_results': 5}", "error"},
      {"bad node name", 'r',
       "{'version': 1, 'request_id': R, 'ttl': 1, 'max_results': 5, 'criteria': [{'HasName': 'a' * 70}]}", "error"},
      {"bad workspace id", 'r',
       "{'version': 1, 'request_id': R, 'ttl': 1, 'max_results': 5, 'criteria': [{'HostsWorkspace': 'urn:zinq:x'}]}",
       "error"},
      {"bad node id", 'r',
       "{'version': 1, 'request_id': R, 'ttl': 1, 'max_results': 5, 'criteria': [{'HasAnyNodeId': ['ABCD']}]}",
       "error"},
      {"no ttl", 'r', "{'version': 1, 'request_id': R, 'max_results': 5}", "error: Semantic(None, \"missing field `ttl`\")"},
      {"not a map", 'r', "[1, R, 1, 5]", "error"},
      {"end", 'e', "{'request_id': R, 'count': 2**32 - 1, 'more': 1}", "ok:4294967295"},
      {"end count 2**32", 'e', "{'request_id': R, 'count': 2**32}", "error"},
      {"end without count", 'e', "{'request_id': R}", "error: Semantic(None, \"missing field `count`\")"},
  };
  std::string script = "import cbor2\nR = bytes(range(16))\n";
  // One print per row keeps output line and row in step, and Python is started once for the whole
  // table.
  for (const auto& row : rows) script += "print(cbor2.dumps(" + std::string(row.python) + ").hex())\n";
  std::istringstream lines(test::run_python(script, ""));
  std::string line;
  for (const Row& row : rows) {
    // If the script stops early, fewer lines arrive than there are rows; stopping here keeps the
    // previous row's line from being decoded again under the wrong name.
    ASSERT_TRUE(std::getline(lines, line)) << row.name;
    const auto input = test::hex(line);
    std::string outcome;
    if (row.kind == 'r') {
      auto r = decode_node_query_stream_request(input);
      outcome = r ? "ok:" + std::to_string(r->criteria.size()) : "error: " + r.error().to_string();
      // An accepted request with criteria is expected to begin with an unknown one, as the
      // 'IsBlue' row does. A new row whose first criterion is a known one would fail here.
      if (r && !r->criteria.empty()) {
        EXPECT_TRUE(std::holds_alternative<NodeCriterion::Unknown>(r->criteria[0].value)) << row.name;
        // Forwarded, it is written as "Unknown".
        EXPECT_NE(test::to_hex(encode_node_query_stream_request(*r)).find(test::to_hex(test::text_item("Unknown"))),
                  std::string::npos);
      }
    } else {
      auto e = decode_node_query_stream_end(input);
      outcome = e ? "ok:" + std::to_string(e->count) : "error: " + e.error().to_string();
    }
    // Held as a std::string so that the comparisons below go by content and not by pointer.
    const std::string want = row.outcome;
    if (want == "error") {
      EXPECT_TRUE(outcome.starts_with("error: ")) << row.name << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, want) << row.name;
    }
  }
  // A repeated key.
  auto twice = test::hex("a5 6776657273696f6e 01 6a726571756573745f6964 50 000102030405060708090a0b0c0d0e0f"
                         "63 74746c 01 6b6d61785f726573756c7473 05 63 74746c 02");
  // The bytes are written by hand because a Python dict cannot hold one key twice. The head a5
  // announces five entries, and ttl comes as 1 and then again as 2, which is an error instead of
  // the later value winning.
  EXPECT_EQ(decode_node_query_stream_request(twice).error().to_string(),
            "Semantic(None, \"duplicate field `ttl`\")");
}

TEST(NodeQueryCriteria, MatchTableWithoutAllocating) {
  const auto ws = core::parse_workspace_id(kWs).value();
  const auto other_ws = core::parse_workspace_id("urn:zinq:workspace:7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e").value();
  // host: Medium pressure, 5 pages, hosts ws, Gql, ALPN "zinq/a", owner kPeer, version 0.12.3.
  NodeProfile host = sample_profile();
  host.capabilities = {Capability::Sparql, Capability::Gql};
  host.supported_alpns = {"zinq/a"};
  host.deprecated_alpns = {"zinq/old"};
  host.owner_dids = {kPeer};
  host.binary_version = "0.12.3";
  HostRoleState hs;
  hs.storage_pressure = StoragePressure::Medium;
  hs.page_count = 5;
  hs.host_workspace_id = ws;
  host.role_state.value = hs;
  // kind host, but a gateway's role state.
  NodeProfile odd = sample_profile();
  // Keeping the kind while changing the role state separates the criteria that look at the kind
  // from those that look at the state: IsHost still holds for this profile and IsGateway does not.
  odd.role_state.value = GatewayRoleState{};
  NodeProfile custodian = sample_profile();
  custodian.kind = NodeKind::Zivurerav;
  custodian.role_state.value = ZivureravRoleState{};
  // The other profiles keep kPeer as their id, so a search for kOther must pick out this one
  // alone.
  custodian.node_id = core::parse_node_id_text(kOther).value();
  // Copied from odd, so it already has the gateway role state; with the kind set as well, the two
  // agree.
  NodeProfile gateway = odd;
  gateway.kind = NodeKind::Gateway;
  NodeProfile bare_host = sample_profile();  // host role without a workspace

  using C = NodeCriterion;
  struct Row {
    const char* name;
    C criterion;
    std::array<bool, 5> expect;  // host, odd, custodian, gateway, bare_host
  };
  // MaxStoragePressure is an inclusive upper bound: host at Medium fails Low and passes Medium and
  // High, and profiles without a host state pass all three. MinPageCount is an inclusive lower
  // bound: host with 5 pages passes 1 and fails 6, while the others pass 0 and fail 1. An empty
  // version prefix matches every profile here, whereas an empty id list matches none. An ALPN
  // listed just as deprecated does not count as supported, and RandomSample and Unknown exclude
  // nobody.
  const std::vector<Row> rows = {
      {"HasCapability Gql", C{C::HasCapability{Capability::Gql}}, {true, false, false, false, false}},
      {"MaxStoragePressure Low", C{C::MaxStoragePressure{StoragePressure::Low}}, {false, true, true, true, true}},
      {"MaxStoragePressure Medium", C{C::MaxStoragePressure{StoragePressure::Medium}}, {true, true, true, true, true}},
      {"MaxStoragePressure High", C{C::MaxStoragePressure{StoragePressure::High}}, {true, true, true, true, true}},
      {"MinPageCount 0", C{C::MinPageCount{0}}, {true, true, true, true, true}},
      {"MinPageCount 1", C{C::MinPageCount{1}}, {true, false, false, false, false}},
      {"MinPageCount 6", C{C::MinPageCount{6}}, {false, false, false, false, false}},
      {"BinaryVersionPrefix empty", C{C::BinaryVersionPrefix{""}}, {true, true, true, true, true}},
      {"BinaryVersionPrefix 0.12", C{C::BinaryVersionPrefix{"0.12"}}, {true, false, false, false, false}},
      {"BinaryVersionPrefix too long", C{C::BinaryVersionPrefix{"0.12.3.1"}}, {false, false, false, false, false}},
      {"SupportsAlpn", C{C::SupportsAlpn{"zinq/a"}}, {true, false, false, false, false}},
      {"SupportsAlpn deprecated", C{C::SupportsAlpn{"zinq/old"}}, {false, false, false, false, false}},
      {"HostsWorkspace", C{C::HostsWorkspace{ws}}, {true, false, false, false, false}},
      {"HostsWorkspace other", C{C::HostsWorkspace{other_ws}}, {false, false, false, false, false}},
      {"IsGateway", C{C::IsGateway{}}, {false, false, false, true, false}},
      {"IsHost", C{C::IsHost{}}, {true, true, false, false, true}},
      {"IsZivurerav", C{C::IsZivurerav{}}, {false, false, true, false, false}},
      {"OwnedBy", C{C::OwnedBy{kPeer}}, {true, false, false, false, false}},
      {"HasName", C{C::HasName{core::node_name_from_text("edge-one").value()}}, {true, true, true, true, true}},
      {"HasAnyNodeId empty", C{C::HasAnyNodeId{}}, {false, false, false, false, false}},
      {"HasAnyNodeId other", C{C::HasAnyNodeId{{core::parse_node_id_text(kOther).value()}}},
       {false, false, true, false, false}},
      {"RandomSample", C{C::RandomSample{}}, {true, true, true, true, true}},
      {"Unknown", C{C::Unknown{}}, {true, true, true, true, true}},
  };
  // The order must be that of the expect columns, since results are stored by position.
  const std::array<const NodeProfile*, 5> profiles = {&host, &odd, &custodian, &gateway, &bare_host};
  // Sized before tracking starts, so that storing a result does not allocate.
  std::vector<std::array<bool, 5>> got(rows.size());
  counting_heap::live = 0;
  counting_heap::peak = 0;
  // Between here and the switch-off stand just the matching calls and the stores of their results.
  // The expectations come later because building a failure message would allocate and be counted.
  counting_heap::tracking = true;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t p = 0; p < profiles.size(); ++p) got[r][p] = criterion_matches(rows[r].criterion, *profiles[p]);
  }
  // The span covers one element because the criteria sit inside Row objects and are not adjacent
  // to each other. Row 0 asks for Gql, which host has.
  const bool all = criteria_match(std::span<const NodeCriterion>(&rows[0].criterion, 1), host);
  counting_heap::tracking = false;
  EXPECT_EQ(counting_heap::peak, 0u) << "criterion_matches allocated";
  EXPECT_TRUE(all);
  for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(got[r], rows[r].expect) << rows[r].name;
  // No criteria at all means a match, in contrast to HasAnyNodeId with an empty list.
  EXPECT_TRUE(criteria_match({}, custodian));
}

}  // namespace
}  // namespace zinq::protocol::node_query_test
