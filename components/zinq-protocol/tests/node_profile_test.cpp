// The node profile, its construction and dial address, the signed heartbeat and the node
// query criteria: the writer's exact entries, and what the readers accept and refuse.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "status_test_util.hpp"
#include "zinq/protocol/records/heartbeat.hpp"
#include "zinq/protocol/records/node_criterion.hpp"
#include "zinq/protocol/records/node_profile.hpp"

namespace zinq::protocol::node_profile_test {
namespace {

using test::cbor;
using test::hex;
using test::outcome;
using test::to_hex;

// Pins down the CBOR form of node profiles, peer addresses, signed heartbeats and query criteria,
// and the logic built on them. Small builders make ids, names, instants and addresses from short
// seeds, so equal seeds can stand for the same node across tests. Writer tests split an encoded
// map into its keys and raw values to check order and exact bytes. Reader tests run tables of
// hand-built input against either "ok" or a diagnostic text, or the exact error message. The
// remaining tests cover dial address merging, heartbeat signatures and matching criteria against
// profiles.
core::NodeId node(std::uint8_t seed) { return test::test_identity(seed).node_id(); }
core::NodeName name(std::string_view text) { return core::node_name_from_text(text).value(); }

Instant at(std::int64_t seconds, std::int64_t nanos = 0) {
  return Instant(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

TransportAddr ip4(std::uint8_t last, std::uint16_t port = 4433) {
  return TransportAddr{IpSocketAddr::v4_addr({10, 0, 0, last}, port)};
}
TransportAddr relay(std::string url) { return TransportAddr{RelayAddr{std::move(url)}}; }

// The keys of the map `bytes` holds, in order, and the raw bytes of each value.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries_of(
    const std::vector<std::uint8_t>& bytes) {
  // The head's argument is taken as the number of pairs, so the input must be one definite-length
  // map with text keys. A failed read ends the test through value().
  CborReader r(bytes);
  auto head = r.read_head().value();
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  for (std::uint64_t i = 0; i < head.argument; ++i) {
    auto key = r.read_text().value();
    // The start is noted after the key is read and before the value is skipped, so the slice holds
    // the value with its own CBOR head, nested items included.
    std::size_t start = r.position();
    EXPECT_TRUE(r.skip_value().has_value());
    out.emplace_back(key, std::vector<std::uint8_t>(bytes.begin() + start, bytes.begin() + r.position()));
  }
  // Catches bytes left over after the last entry, for example when the map head counts fewer pairs
  // than were written.
  EXPECT_EQ(r.position(), bytes.size());
  return out;
}

std::vector<std::string> keys_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> keys;
  for (auto& [k, v] : entries_of(bytes)) keys.push_back(k);
  return keys;
}

// Returns an empty vector for a missing key. That can't be mistaken for a present value, since an
// encoded CBOR item takes at least one byte.
std::vector<std::uint8_t> value_of(const std::vector<std::uint8_t>& bytes, std::string_view key) {
  for (auto& [k, v] : entries_of(bytes)) {
    if (k == key) return v;
  }
  return {};
}

// Gives each optional field a value the writer does not leave out, so that the full key list
// appears. The role is a gateway while kind stays at its default host: the two are written and
// read independently, and the round trip must keep both.
NodeProfile full_profile() {
  NodeProfile p = node_profile_defaults(node(1), name("full-node"));
  p.region = Region{"fra", "Germany - Frankfurt", RegionSource::Hostname};
  p.owner_dids = {"did:key:owner"};
  p.source = AddrSource::Forwarded;
  p.reachable = false;
  p.capabilities = {Capability::Sparql, Capability::HttpGateway};
  p.supported_alpns = {"zinq/sparql/1"};
  p.deprecated_alpns = {"zinq/old/1"};
  p.role_state = RoleState{RoleState::Gateway{8080, StorageMetrics{1, 2, 3}}};
  p.up_since = at(1'700'000'000, 5);
  p.binary_version = "0.12.3";
  // This is 2^64 - 1, the largest build number that fits, so a detour through a signed or floating
  // type would show up in the round trip.
  p.build_number = 18446744073709551615u;
  p.daemon_state = DaemonState{true, "zinq-host-1", ServiceMode::User};
  p.wake_endpoint = iri::Iri::parse("https://wake.example/n1").value();
  p.addr = PeerAddress{node(1), {ip4(1), relay("https://relay.example/")}};
  p.socket_addr = PeerAddress{node(1), {ip4(2)}};
  p.mdns_addr = PeerAddress{node(1), {ip4(3)}};
  p.native_mdns_addr = PeerAddress{node(1), {TransportAddr{CustomAddr{7, {1, 2}}}}};
  return p;
}

TEST(NodeProfileRecord, DefaultProfileHasTenKeysInOrder) {
  NodeProfile p = node_profile_defaults(node(1), name("fresh"));
  auto bytes = encode_node_profile(p);
  // Fields at their defaults, such as reachable being true and source being local, are left out of
  // the map, while empty lists, the empty version, the zero build number and the default address
  // are still written.
  EXPECT_EQ(keys_of(bytes), (std::vector<std::string>{"node_id", "kind", "name", "capabilities",
                                                      "supported_alpns", "role_state", "up_since",
                                                      "binary_version", "build_number", "addr"}));
  EXPECT_EQ(value_of(bytes, "node_id"), test::text_item(node(1).did()));
  EXPECT_EQ(value_of(bytes, "kind"), test::text_item("host"));
  // 0x80 is an array of no elements, 0x60 a text of no bytes and 0x00 the integer zero.
  EXPECT_EQ(value_of(bytes, "capabilities"), hex("80"));
  EXPECT_EQ(value_of(bytes, "supported_alpns"), hex("80"));
  EXPECT_EQ(value_of(bytes, "binary_version"), hex("60"));
  EXPECT_EQ(value_of(bytes, "build_number"), hex("00"));
  // The id is written as an array of 32 integers and not as a byte string, so each element carries
  // its own CBOR encoding.
  EXPECT_EQ(value_of(bytes, "addr"), cbor([](CborWriter& w) {
              w.map_head(2);
              w.text("id");
              w.array_head(32);
              for (int i = 0; i < 32; ++i) w.unsigned_int(0);
              w.text("addrs");
              w.array_head(0);
            }));
  EXPECT_EQ(decode_node_profile(bytes).value(), p);
}

TEST(NodeProfileRecord, FullProfileHasTwentyKeysInOrder) {
  auto p = full_profile();
  auto bytes = encode_node_profile(p);
  EXPECT_EQ(keys_of(bytes),
            (std::vector<std::string>{"node_id", "kind", "name", "region", "owner_dids", "source",
                                      "reachable", "capabilities", "supported_alpns",
                                      "deprecated_alpns", "role_state", "up_since",
                                      "binary_version", "build_number", "daemon_state",
                                      "wake_endpoint", "addr", "socket_addr", "mdns_addr",
                                      "native_mdns_addr"}));
  // 0xf4 is CBOR false. The value true would never appear here, because the writer omits the key
  // in that case.
  EXPECT_EQ(value_of(bytes, "reachable"), hex("f4"));
  EXPECT_EQ(value_of(bytes, "source"), test::text_item("forwarded"));
  EXPECT_EQ(value_of(bytes, "capabilities"),
            test::concat({hex("82"), test::text_item("Sparql"), test::text_item("HttpGateway")}));
  EXPECT_EQ(decode_node_profile(bytes).value(), p);

  // Only "reachable" false added to the defaults: it stands right before "capabilities".
  NodeProfile unreachable = node_profile_defaults(node(2), name("n"));
  // The source stays at its default and is still omitted, so one changed field adds exactly one
  // key: ten become eleven, and the new one follows node_id, kind and name at index 3.
  unreachable.reachable = false;
  auto keys = keys_of(encode_node_profile(unreachable));
  ASSERT_EQ(keys.size(), 11u);
  EXPECT_EQ(keys[3], "reachable");
  EXPECT_EQ(keys[4], "capabilities");
}

TEST(NodeProfileRecord, UpSinceFractionDigits) {
  NodeProfile p = node_profile_defaults(node(1), name("n"));
  // The digits come in groups of three. 120,000,000 ns is a whole number of milliseconds and
  // prints .120, while 120,000,500 ns is not even a whole number of microseconds and needs nine
  // digits.
  const std::pair<Instant, std::string> cases[] = {
      {at(1'700'000'000), "2023-11-14T22:13:20Z"},
      {at(1'700'000'000, 120'000'000), "2023-11-14T22:13:20.120Z"},
      {at(1'700'000'000, 120'000'500), "2023-11-14T22:13:20.120000500Z"},
  };
  for (const auto& [instant, text] : cases) {
    p.up_since = instant;
    EXPECT_EQ(value_of(encode_node_profile(p), "up_since"), test::text_item(text));
  }
}

// A profile map of the always-required keys, with `edit` changing or adding entries: the
// entries are written in order, a key given as nullopt is left out.
std::vector<std::uint8_t> profile_map(
    std::vector<std::pair<std::string, std::optional<std::vector<std::uint8_t>>>> changes) {
  // These eight entries are the least the reader accepts. role_state and addr are missing on
  // purpose although the writer always emits them, because the reader fills them with defaults.
  std::vector<std::pair<std::string, std::optional<std::vector<std::uint8_t>>>> entries = {
      {"node_id", test::text_item(node(1).did())},
      {"kind", test::text_item("host")},
      {"name", test::text_item("n")},
      {"capabilities", hex("80")},
      {"supported_alpns", hex("80")},
      {"up_since", test::text_item("2023-11-14T22:13:20Z")},
      {"binary_version", test::text_item("1")},
      {"build_number", hex("01")},
  };
  // A known key is replaced in place, so the order stays the same, and a new key goes to the end.
  // A nullopt keeps its slot here and is skipped only when the map is written.
  for (auto& [key, value] : changes) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.first == key; });
    if (it != entries.end() && key != "node_id*") {
      it->second = value;
    } else {
      entries.emplace_back(key, value);
    }
  }
  // The map head must state the number of entries really written. Each has_value() adds 0 or 1, so
  // dropping kind and up_since leaves 8 - 2 = 6.
  std::size_t n = 0;
  for (auto& e : entries) n += e.second.has_value();
  return cbor([&](CborWriter& w) {
    w.map_head(n);
    for (auto& [key, value] : entries) {
      if (!value) continue;
      w.text(key);
      // Values are already encoded CBOR, so they are appended raw to the writer's buffer. Passing
      // them to a write call would wrap them in another item.
      auto& buf = w.buffer();
      buf.insert(buf.end(), value->begin(), value->end());
    }
  });
}

TEST(NodeProfileRecord, ReaderCases) {
  const auto id = node(1);
  std::string upper_hex = core::node_id_to_hex(id);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold. Digits pass through unchanged.
  for (auto& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::vector<std::uint8_t> input;
    std::string expected;  // "ok" or the error
    // Left null for rows that need no closer look. An empty std::function tests false, so the loop
    // skips the call.
    std::function<void(const NodeProfile&)> check = nullptr;
  };
  // Rows change one thing at a time in a valid map, so the expected message can come from that
  // change alone. Accepted input may be looser than written output: "My  Node!" becomes my-node,
  // and a self-describe tag (d9d9f7) may stand before the map.
  const Case cases[] = {
      {profile_map({}), "ok",
       [&](const NodeProfile& p) {
         // These defaults mirror what the writer leaves out. If the two sides disagreed, a profile
         // would change its meaning on a round trip.
         EXPECT_TRUE(p.reachable);
         EXPECT_EQ(p.source, AddrSource::Local);
         EXPECT_EQ(p.role_state, RoleState{});
         EXPECT_EQ(p.addr, node_profile_default_addr());
         EXPECT_FALSE(p.region);
       }},
      {profile_map({{"node_id", test::text_item(upper_hex)}}), "ok",
       [&](const NodeProfile& p) {
         // A hex id is accepted in capitals, but writing the profile back gives the did form, so
         // decoding and encoding again need not return the same bytes.
         EXPECT_EQ(p.node_id, id);
         EXPECT_EQ(value_of(encode_node_profile(p), "node_id"), test::text_item(id.did()));
       }},
      {profile_map({{"name", test::text_item("My  Node!")}}), "ok",
       [](const NodeProfile& p) { EXPECT_EQ(p.name.str(), "my-node"); }},
      {profile_map({{"source", test::text_item("dns")}, {"reachable", hex("f4")}}), "ok",
       [](const NodeProfile& p) {
         EXPECT_EQ(p.source, AddrSource::Dns);
         EXPECT_FALSE(p.reachable);
       }},
      {profile_map({{"region", hex("f6")}, {"daemon_state", hex("f7")}, {"socket_addr", hex("f6")}}),
       "ok", [](const NodeProfile& p) {
         // Both CBOR null (f6) and undefined (f7) read as an absent optional. A required field
         // gets no such treatment: null for capabilities is an error further down.
         EXPECT_FALSE(p.region);
         EXPECT_FALSE(p.daemon_state);
         EXPECT_FALSE(p.socket_addr);
       }},
      {profile_map({{"region", cbor([](CborWriter& w) {
                       w.map_head(3);
                       w.text("source"), w.text("geo_ip");
                       w.text("code"), w.text("qqq");
                       w.text("display_name"), w.text("");
                     })}}),
       "ok",
       [](const NodeProfile& p) {
         // The code is not one with a known place name, so the code itself serves as the display
         // name.
         EXPECT_EQ(p.region, (Region{"qqq", "qqq", RegionSource::GeoIp}));
       }},
      {profile_map({{"region", cbor([](CborWriter& w) {
                       // No display_name is sent, so the reader has to derive it from the code.
                       w.map_head(2);
                       w.text("code"), w.text("SYD");
                       w.text("source"), w.text("explicit");
                     })}}),
       "ok",
       [](const NodeProfile& p) {
         // The lookup finds the name for a code in capitals, and the code keeps the case it was
         // sent in.
         EXPECT_EQ(p.region, (Region{"SYD", "Australia - Sydney", RegionSource::Explicit}));
       }},
      {profile_map({{"region", cbor([](CborWriter& w) {
                       // A region that is present must be complete. The error inside it fails the
                       // whole profile instead of dropping the region.
                       w.map_head(1);
                       w.text("code"), w.text("ams");
                     })}}),
       "missing field `source`"},
      {profile_map({{"extra", cbor([](CborWriter& w) {
                       // An unknown key holding {"a": [{}]}. The reader must skip the nested value
                       // as a whole, or it would take its inner items for the next keys.
                       w.map_head(1);
                       w.text("a"), w.array_head(1), w.map_head(0);
                     })}}),
       "ok"},
      {profile_map({{"kind", std::nullopt}, {"up_since", std::nullopt}}), "missing field `kind`"},
      {profile_map({{"node_id", std::nullopt}}), "missing field `node_id`"},
      {profile_map({{"build_number", std::nullopt}}), "missing field `build_number`"},
      {profile_map({{"capabilities", test::concat({hex("81"), test::text_item("Sql")})}}),
       "unknown variant `Sql`, expected one of `Sparql`, `Cypher`, `Gql`, `Delegation`, "
       "`Branch`, `HttpGateway`"},
      {profile_map({{"build_number", hex("1b ffffffffffffffff")}}), "ok",
       [](const NodeProfile& p) { EXPECT_EQ(p.build_number, 18446744073709551615u); }},
      {profile_map({{"build_number", hex("20")}}), "unexpected negative integer"},
      {profile_map({{"build_number", hex("c2 49 010000000000000000")}}), "integer too large"},
      {profile_map({{"kind", hex("44 686f7374")}}), "invalid type: bytes, expected enum"},
      {profile_map({{"kind", test::text_item("custodian")}}),
       "unknown variant `custodian`, expected one of `host`, `gateway`, `zivurerav`"},
      {profile_map({{"reachable", hex("01")}}), "expected bool"},
      {profile_map({{"capabilities", hex("f6")}}), "invalid type: null, expected array"},
      {profile_map({{"wake_endpoint", test::text_item("not an iri")}}),
       "failed to parse as Iri: unexpected character or end of input at index 3"},
      {profile_map({{"up_since", test::text_item("yesterday")}}), "input contains invalid characters"},
      {profile_map({{"node_id", test::text_item("did:key:z6Mk")}}),
       "invalid node_id: expected 34-byte multicodec payload (2-byte prefix + 32-byte key) (got: "
       "did:key:z6Mk)"},
      {profile_map({{"name", test::text_item("!!!")}}), "node name must not be empty"},
      {profile_map({{"addr", cbor([](CborWriter& w) {
                       // Only addr itself may be left out. Once it is present, both of its fields
                       // are required.
                       w.map_head(1);
                       w.text("id");
                       w.byte_array(std::vector<std::uint8_t>(32, 0));
                     })}}),
       "missing field `addrs`"},
      {test::concat({hex("d9d9f7"), profile_map({})}), "ok"},
      {hex("80"), "invalid type: sequence, expected map"},
  };
  for (const auto& c : cases) {
    auto v = decode_node_profile(c.input);
    // The input is printed as hex on a mismatch, since rows have no names of their own.
    EXPECT_EQ(v ? "ok" : outcome(v), c.expected) << to_hex(c.input);
    if (v && c.check) c.check(*v);
  }
  // The same key twice, given once as text and once as bytes.
  auto twice = profile_map({});
  // A map head below 24 entries keeps the count in the low bits of its first byte, so adding 1
  // turns 0xa8 into 0xa9 and makes room for a ninth pair without moving any bytes.
  twice[0] = static_cast<std::uint8_t>(twice[0] + 1);
  // Writes a bare key and value with no map head, ready to be appended as that ninth pair.
  auto more = cbor([](CborWriter& w) {
    w.bytes(test::bytes_of("name"));
    w.text("other");
  });
  twice.insert(twice.end(), more.begin(), more.end());
  // Keys sent as text and as bytes count as the same field. Comparing them as different items
  // would let a second name slip past the duplicate check.
  EXPECT_EQ(outcome(decode_node_profile(twice)), "duplicate field `name`");
}

TEST(NodeProfileConstruction, DefaultsAndPeerProfiles) {
  // Read before the profile is built, so up_since can't be earlier. There is no upper bound, which
  // keeps the test independent of how fast it runs.
  auto before = std::chrono::system_clock::now();
  NodeProfile p = node_profile_new(node(3), name("three"));
  EXPECT_GE(p.up_since, before);
  EXPECT_EQ(p.kind, NodeKind::Host);
  EXPECT_TRUE(p.reachable);
  EXPECT_EQ(p.addr.id, core::zero_node_id());
  EXPECT_TRUE(p.addr.addrs.empty());

  PeerAddress peer{node(4), {ip4(9), relay("https://r/")}};
  // Only an id and addresses are known here, so the profile starts as unreachable and gets a
  // made-up name. Parsing that name again proves it obeys the node name rules.
  NodeProfile q = node_profile_from_public_key(peer);
  EXPECT_EQ(q.node_id, node(4));
  EXPECT_FALSE(q.reachable);
  EXPECT_EQ(q.addr, peer);
  EXPECT_TRUE(core::node_name_from_text(q.name.str()).has_value());
  auto bytes = encode_node_profile(q);
  EXPECT_EQ(value_of(bytes, "reachable"), hex("f4"));
  // The address inside a profile has the same bytes as one written on its own, so both paths must
  // stay in step.
  EXPECT_EQ(value_of(bytes, "addr"), cbor([&](CborWriter& w) { encode_peer_address(w, peer); }));
}

TEST(NodeProfileConstruction, BuilderAndDaemonState) {
  auto ws = core::parse_workspace_id("urn:zinq:host:7f3a9c1b-d42e-4f8a-b701-e5f60ac388d9").value();
  // The workspace id lands in the host part of the role state, which a default profile already
  // has.
  NodeProfile p = node_profile_with_role_detail(node_profile_defaults(node(1), name("b")), ws);
  EXPECT_EQ(p.role_state.host()->host_workspace_id, ws);
  p.role_state = RoleState{RoleState::Gateway{80, std::nullopt}};
  // A gateway role has no place for a host workspace id, so the call must return it unchanged
  // instead of turning it into a host.
  EXPECT_EQ(node_profile_with_role_detail(p, ws).role_state, p.role_state);
  p = node_profile_with_addresses(std::move(p), {ip4(1), ip4(1), relay("https://r/")});
  // The repeated ip4(1) is dropped and the first occurrence keeps its place.
  EXPECT_EQ(p.addr.addrs, (std::vector<TransportAddr>{ip4(1), relay("https://r/")}));
  p = node_profile_with_region(std::move(p), *region_from_code("nrt", RegionSource::Explicit));
  EXPECT_EQ(p.region->display_name, "Japan - Tokyo");

  ::unsetenv("ZINQ_SERVICE");
  // The environment belongs to the whole process, so the variable is cleared first, in case the
  // caller's shell has set it, and again at the end so that other tests don't see it.
  EXPECT_EQ(daemon_state_from_environment("1"), DaemonState{});
  ::setenv("ZINQ_SERVICE", "", 1);
  // Once the variable is set, the label is the role's prefix plus the given number. The host
  // function takes that number as text and the gateway function as an integer.
  EXPECT_EQ(daemon_state_from_environment("1"),
            (DaemonState{true, "zinq-host-1", ServiceMode::System}));
  EXPECT_EQ(gateway_daemon_state_from_environment(2),
            (DaemonState{true, "zinq-gateway-2", ServiceMode::System}));
  ::unsetenv("ZINQ_SERVICE");
}

TEST(NodeProfileConstruction, DialAddressMerge) {
  NodeProfile p = node_profile_defaults(node(5), name("five"));
  PeerAddress socket{node(5), {}};
  // Ten IP addresses and one relay are learned, leaving room for two more IP addresses under the
  // limit of twelve.
  for (std::uint8_t i = 1; i <= 10; ++i) socket.addrs.push_back(ip4(i));
  socket.addrs.push_back(relay("https://a/"));
  p.socket_addr = socket;
  // Covers each outcome of the merge: ip4(1) and the first relay are repeats, ip4(21) and ip4(22)
  // fill the IP limit, the custom address is dropped, ip4(23) and ip4(24) come too late, and the
  // last relay still fits because relays don't count.
  p.addr.addrs = {ip4(1), relay("https://a/"), ip4(21), TransportAddr{CustomAddr{1, {}}},
                  ip4(22), ip4(23), ip4(24), relay("https://b/")};
  auto dial = node_profile_to_endpoint_addr(p);
  EXPECT_EQ(dial.id, node(5));
  // The learned addresses come first in their own order. With the three additions the result has
  // 14 entries, 12 IP addresses and 2 relays.
  std::vector<TransportAddr> expected = socket.addrs;
  expected.push_back(ip4(21));
  expected.push_back(ip4(22));
  expected.push_back(relay("https://b/"));
  EXPECT_EQ(dial.addrs, expected);

  // Discovery order: socket, native mDNS, mDNS, then the profile's own address.
  NodeProfile q = node_profile_defaults(node(6), name("six"));
  // The sources are assigned in the reverse of the expected order, and each holds a different
  // address, so the result shows the priority and not the order of assignment.
  q.addr.addrs = {ip4(4), TransportAddr{CustomAddr{1, {2}}}};
  q.mdns_addr = PeerAddress{node(6), {ip4(3)}};
  q.native_mdns_addr = PeerAddress{node(6), {ip4(2)}};
  q.socket_addr = PeerAddress{node(6), {ip4(1)}};
  EXPECT_EQ(node_profile_to_endpoint_addr(q).addrs,
            (std::vector<TransportAddr>{ip4(1), ip4(2), ip4(3), ip4(4)}));

  // Without learned addresses: `addr` minus custom ones, at most 12 IP addresses.
  NodeProfile r = node_profile_defaults(node(7), name("seven"));
  // Two more than the limit, so ip4(13) and ip4(14) are cut from the end. The custom address after
  // them is dropped because of its type.
  for (std::uint8_t i = 1; i <= 14; ++i) r.addr.addrs.push_back(ip4(i));
  r.addr.addrs.push_back(TransportAddr{CustomAddr{3, {}}});
  auto dial_r = node_profile_to_endpoint_addr(r);
  ASSERT_EQ(dial_r.addrs.size(), 12u);
  EXPECT_EQ(dial_r.addrs.back(), ip4(12));
}

// In the expected bytes, A1 62 56 34 opens a one-entry map with the key V4, 82 a pair, 84 the four
// octets, and 19 11 51 the port: 0x1151 = 17 * 256 + 81 = 4433.
TEST(PeerAddressRecord, WireForms) {
  // The IPv4 socket address 10.0.0.7 port 4433.
  EXPECT_EQ(cbor([](CborWriter& w) { write_value(w, IpSocketAddr::v4_addr({10, 0, 0, 7}, 4433)); }),
            hex("A1 62 56 34 82 84 0A 00 00 07 19 11 51"));
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  // Zero groups collapse to "::", and the brackets keep the port's colon apart from those of the
  // address.
  EXPECT_EQ(to_string(IpSocketAddr::v6_addr(v6, 443)), "[::1]:443");
  EXPECT_EQ(to_string(IpSocketAddr::v4_addr({10, 0, 0, 7}, 4433)), "10.0.0.7:4433");

  // Gives success and failure one comparable string. read_value reports only the error and fills
  // the address separately, so the error is wrapped again in the type that outcome takes.
  auto read_addr = [](const std::vector<std::uint8_t>& bytes) {
    TransportAddr out;
    CborReader r(bytes);
    auto e = read_value(r, out);
    return e ? diagnostic_text(out) : outcome(Decoded<TransportAddr>(std::unexpected(e.error())));
  };
  struct Case {
    std::vector<std::uint8_t> input;
    std::string expected;
  };
  // Octets are accepted as an array (84) or as a byte string (44), but exactly four of them.
  // 0x00011170 is 70000, above the port limit of 65535. An Inline address carries a fixed array of
  // 30 bytes (98 1e) with a size telling how many are used, so size 31 (18 1f) is refused.
  const Case cases[] = {
      {hex("A1 62 4970 A1 62 56 34 82 84 0A 00 00 07 19 11 51"), "Ip(V4(10.0.0.7:4433))"},
      {hex("A1 62 4970 A1 62 56 34 82 44 0A000007 19 11 51"), "Ip(V4(10.0.0.7:4433))"},
      {hex("A1 62 4970 A1 62 56 36 82 90 00000000000000000000000000000001 19 01 bb"),
       "Ip(V6([::1]:443))"},
      {hex("A1 62 4970 A1 62 56 34 82 83 0A 00 00 19 11 51"),
       "invalid length 3, expected an array of length 4"},
      {hex("A1 62 4970 A1 62 56 34 83 84 0A 00 00 07 19 11 51 00"),
       "invalid length 3, expected a tuple of size 2"},
      {hex("A1 62 4970 A1 62 56 34 82 84 0A 00 00 07 1a 00011170"),
       "invalid value: integer `70000`, expected u16"},
      {hex("A1 62 4970 A1 62 56 35 82 84 0A 00 00 07 19 11 51"),
       "unknown variant `V5`, expected `V4` or `V6`"},
      {hex("A1 62 4970 62 56 34"), "invalid type: unit variant, expected newtype variant"},
      {test::concat({hex("A1"), test::text_item("Relay"), test::text_item("https://r/")}),
       "Relay(\"https://r/\")"},
      {test::concat({hex("A1"), test::text_item("Custom"), hex("A2"), test::text_item("id"),
                     hex("05"), test::text_item("data"), hex("A1"), test::text_item("Inline"),
                     hex("A2"), test::text_item("size"), hex("02"), test::text_item("data"),
                     hex("98 1e 01 02"), std::vector<std::uint8_t>(28, 0)}),
       "Custom(5)"},
      {test::concat({hex("A1"), test::text_item("Custom"), hex("A2"), test::text_item("id"),
                     hex("05"), test::text_item("data"), hex("A1"), test::text_item("Inline"),
                     hex("A2"), test::text_item("size"), hex("18 1f"), test::text_item("data"),
                     hex("98 1e"), std::vector<std::uint8_t>(30, 0)}),
       "invalid value: integer `31`, expected an inline size of at most 30"},
      {test::concat({hex("A1"), test::text_item("Tor"), test::text_item("x")}),
       "unknown variant `Tor`, expected one of `Relay`, `Ip`, `Custom`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_addr(c.input), c.expected) << to_hex(c.input);

  // An Inline custom address reads as its used bytes and is written back in the Heap form.
  TransportAddr inline_addr;
  // Picks the row with Inline size 2 by its position, so a row inserted above it would shift the
  // index. Its diagnostic text shows only the id 5, which is why the data bytes are checked here.
  CborReader r(cases[9].input);
  ASSERT_TRUE(read_value(r, inline_addr).has_value());
  EXPECT_EQ(inline_addr, (TransportAddr{CustomAddr{5, {1, 2}}}));

  // A key that is not a curve point is refused; repeated transport addresses are dropped.
  std::vector<std::uint8_t> bad_key(32, 0);
  bad_key[0] = 2;  // y = 2 has no x on the curve
  // Puts addrs before id, the reverse of the writer's order, and sends the key as a byte string
  // where the writer uses an array. The reader has to cope with both.
  auto peer_bytes = [&](const std::vector<std::uint8_t>& key, int repeats) {
    return cbor([&](CborWriter& w) {
      w.map_head(2);
      w.text("addrs");
      w.array_head(repeats + 40);
      for (int i = 0; i < 40; ++i) write_value(w, ip4(static_cast<std::uint8_t>(i)));
      // Repeats start again from ip4(0), so 60 of them add 100 - 40 = 60 entries to the array but
      // no new address.
      for (int i = 0; i < repeats; ++i) write_value(w, ip4(static_cast<std::uint8_t>(i % 40)));
      w.text("id");
      w.bytes(key);
    });
  };
  auto bad_bytes = peer_bytes(bad_key, 0);
  CborReader bad(bad_bytes);
  // Compares the first 50 characters only, which leaves the rest of the text in the brackets open.
  EXPECT_EQ(outcome(decode_peer_address(bad)).substr(0, 50),
            "invalid node_id: not a valid Ed25519 public key (i");
  auto good_key = node(1).bytes();
  auto with_repeats = peer_bytes({good_key.begin(), good_key.end()}, 60);
  CborReader good(with_repeats);
  auto peer = decode_peer_address(good).value();
  // Of 100 entries the 40 distinct ones remain, and first-seen order puts ip4(39) at index 39.
  EXPECT_EQ(peer.addrs.size(), 40u);
  EXPECT_EQ(peer.addrs[39], ip4(39));
}

// ---------------------------------------------------------------------------------------
// Heartbeat.

Heartbeat sample_heartbeat(std::optional<std::string> region) {
  // The address names node(1), so only test_identity(1) can sign this heartbeat. The region is the
  // one field left to the caller, because it alone may be missing from the written map.
  Heartbeat h;
  h.addr = PeerAddress{node(1), {ip4(1), relay("https://relay.example/")}};
  h.seq = 41;
  h.kind = NodeKind::Host;
  h.reachable = true;
  h.storage_pressure = StoragePressure::Medium;
  h.region = std::move(region);
  h.page_count = 1000;
  h.hosted_workspace_count = 3;
  h.uptime_secs = 86400;
  return h;
}

TEST(HeartbeatRecord, SignedEntriesInOrder) {
  const auto identity = test::test_identity(1);
  for (bool with_region : {false, true}) {
    auto h = sample_heartbeat(with_region ? std::optional<std::string>("ams") : std::nullopt);
    auto body = cbor([&](CborWriter& w) { encode_heartbeat_body(w, h); });
    // Built up in the order of the wire, with region slotted in after storage_pressure when it is
    // present. The same list then serves for the signed form with "sig" added last.
    std::vector<std::string> keys = {"addr", "seq", "kind", "reachable", "storage_pressure"};
    if (with_region) keys.push_back("region");
    for (const char* k : {"page_count", "hosted_workspace_count", "uptime_secs"}) keys.push_back(k);
    EXPECT_EQ(keys_of(body), keys);

    auto signed_bytes = encode_heartbeat(h, identity).value();
    keys.push_back("sig");
    EXPECT_EQ(keys_of(signed_bytes), keys);
    // The signature entry adds 4 bytes for the key (a head and three letters), 2 for the head of
    // the byte string and 64 for the signature. The map head stays one byte, as there are at most
    // ten entries.
    EXPECT_EQ(signed_bytes.size(), body.size() + 4 + 2 + 64);
    auto sig = value_of(signed_bytes, "sig");
    ASSERT_EQ(sig.size(), 66u);
    // What is signed is the body as a complete map, whose head doesn't count "sig". The signed
    // message has a head one higher, so its leading bytes are not the signed bytes as they stand.
    const auto expected_sig = identity.sign(body);
    EXPECT_EQ(std::vector<std::uint8_t>(sig.begin() + 2, sig.end()),
              std::vector<std::uint8_t>(expected_sig.begin(), expected_sig.end()));
    EXPECT_EQ(decode_heartbeat(signed_bytes).value(), h);
  }
  EXPECT_EQ(heartbeat_sender_did(sample_heartbeat({})), node(1).did());
  // The writer checks that the signer's key matches the heartbeat's address and reports an error,
  // instead of producing a message that readers would refuse.
  EXPECT_EQ(outcome(encode_heartbeat(sample_heartbeat({}), test::test_identity(2))),
            "heartbeat addr is not the key of the signing identity");
}

TEST(HeartbeatRecord, BuiltFromTheSendersProfile) {
  NodeProfile p = node_profile_defaults(node(1), name("one"));
  // The start is 1000.9 s and the heartbeat is taken at 1010.8 s. Dropping the fractions before
  // subtracting would give 10, so these values prove that the difference is taken first.
  p.up_since = at(1000, 900'000'000);
  p.region = Region{"ams", "Netherlands - Amsterdam", RegionSource::Explicit};
  p.kind = NodeKind::Zivurerav;
  p.reachable = false;
  // This role has no host figures, so the heartbeat falls back to low pressure and zero counts.
  p.role_state = RoleState{RoleState::Zivurerav{5, 6, std::nullopt}};
  auto h = heartbeat_from_profile(p, 7, at(1010, 800'000'000));
  EXPECT_EQ(h.uptime_secs, 9u);  // 9.9 s truncated
  EXPECT_EQ(h.seq, 7u);
  EXPECT_EQ(h.region, "ams");
  EXPECT_EQ(h.storage_pressure, StoragePressure::Low);
  EXPECT_EQ(h.page_count, 0u);
  EXPECT_EQ(h.hosted_workspace_count, 0u);
  EXPECT_EQ(h.kind, NodeKind::Zivurerav);
  EXPECT_FALSE(h.reachable);
  // The difference is negative, about -500.9 s, and must stop at 0. Stored unsigned without that,
  // it would wrap to a huge uptime.
  EXPECT_EQ(heartbeat_from_profile(p, 8, at(500)).uptime_secs, 0u);  // clock behind start

  RoleState::Host host;
  host.storage_pressure = StoragePressure::High;
  host.page_count = 12;
  host.hosted_workspace_count = 2;
  // The profile's kind is left as it was, so the figures copied below depend on the role state and
  // not on the kind.
  p.role_state = RoleState{host};
  p.region.reset();
  auto hh = heartbeat_from_profile(p, 9, at(1000));
  EXPECT_EQ(hh.storage_pressure, StoragePressure::High);
  EXPECT_EQ(hh.page_count, 12u);
  EXPECT_EQ(hh.hosted_workspace_count, 2u);
  EXPECT_FALSE(hh.region);
}

TEST(HeartbeatRecord, ReaderCases) {
  const auto identity = test::test_identity(1);
  const auto base = sample_heartbeat({});
  using Entries = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
  // Writes the entries exactly as given, with no sorting and no check for repeats, so that faulty
  // maps can be built. The head counts one more entry when a signature is passed.
  auto map_of = [](const Entries& entries, std::optional<std::span<const std::uint8_t>> sig) {
    return cbor([&](CborWriter& w) {
      w.map_head(entries.size() + (sig ? 1 : 0));
      for (const auto& [k, v] : entries) {
        w.text(k);
        w.buffer().insert(w.buffer().end(), v.begin(), v.end());
      }
      if (sig) {
        w.text("sig");
        w.bytes(*sig);
      }
    });
  };
  // The entries plus "sig": the signature over the map of `signed_entries` (by default the
  // same entries).
  auto message = [&](const Entries& entries, std::optional<Entries> signed_entries = std::nullopt) {
    // Signs the map without "sig", just as the real writer does. Passing other signed_entries
    // gives a message whose content differs from what was signed.
    auto sig = identity.sign(map_of(signed_entries ? *signed_entries : entries, std::nullopt));
    return map_of(entries, std::span<const std::uint8_t>(sig));
  };
  const auto base_entries = entries_of(cbor([&](CborWriter& w) { encode_heartbeat_body(w, base); }));
  // A value replaces the entry or is appended when the key is new. With nullopt the entry is
  // removed, and the key must then exist, because erasing the end iterator is undefined.
  auto with = [&](std::string key, std::optional<std::vector<std::uint8_t>> value) {
    auto e = base_entries;
    auto it = std::find_if(e.begin(), e.end(), [&](auto& x) { return x.first == key; });
    if (!value) {
      e.erase(it);
    } else if (it != e.end()) {
      it->second = *value;
    } else {
      e.emplace_back(key, *value);
    }
    return e;
  };
  // Two required fields are missing, which shows that the error names seq, the earlier one in
  // field order.
  auto without_seq_and_uptime = with("seq", std::nullopt);
  without_seq_and_uptime.erase(std::find_if(without_seq_and_uptime.begin(),
                                            without_seq_and_uptime.end(),
                                            [](auto& x) { return x.first == "uptime_secs"; }));
  auto seq_twice = base_entries;
  // The extra entry is signed along with the rest, so the refusal comes from the repeated key and
  // not from the signature.
  seq_twice.emplace_back("seq", hex("01"));
  auto reordered = base_entries;
  std::reverse(reordered.begin(), reordered.end());
  struct Case {
    std::vector<std::uint8_t> input;
    std::string expected;  // "ok" or the error
  };
  // Field errors are tested with a valid signature, so it can't be the cause. The signature covers
  // the bytes as received: reversed entries pass if signed in that order and fail otherwise, and
  // even a changed unknown entry breaks it. ffffffff is the largest u32 and 0000000100000000, or
  // 4294967296, is one too many. A missing signature and one of 63 bytes give the same message as
  // a wrong one.
  const Case cases[] = {
      {message(base_entries), "ok"},
      {message(reordered), "ok"},
      {message(with("region", hex("f6"))), "ok"},
      {message(with("extra", hex("a1 61 61 82 01 02"))), "ok"},
      {message(with("hosted_workspace_count", hex("1a ffffffff"))), "ok"},
      {message(with("storage_pressure", test::text_item("High"))), "ok"},
      {message(without_seq_and_uptime), "missing field `seq`"},
      {message(seq_twice), "duplicate field `seq`"},
      {message(with("storage_pressure", hex("01"))), "invalid type: integer `1`, expected enum"},
      {message(with("storage_pressure", test::text_item("low"))),
       "unknown variant `low`, expected one of `Low`, `Medium`, `High`"},
      {message(with("hosted_workspace_count", hex("1b 0000000100000000"))),
       "invalid value: integer `4294967296`, expected u32"},
      {message(with("reachable", hex("01"))), "expected bool"},
      {message(with("seq", hex("02")), base_entries), std::string(HEARTBEAT_SIGNATURE_FAILED)},
      {message(with("extra", hex("01")), base_entries), std::string(HEARTBEAT_SIGNATURE_FAILED)},
      {message(base_entries, reordered), std::string(HEARTBEAT_SIGNATURE_FAILED)},
      {map_of(base_entries, std::nullopt), std::string(HEARTBEAT_SIGNATURE_FAILED)},
      {map_of(base_entries, std::vector<std::uint8_t>(63, 0)), std::string(HEARTBEAT_SIGNATURE_FAILED)},
      {hex("a1 01 02"), "invalid type: integer `1`, expected str or bytes"},
      {hex("80"), "invalid type: sequence, expected map"},
  };
  for (const auto& c : cases) {
    auto v = decode_heartbeat(c.input);
    EXPECT_EQ(v ? "ok" : outcome(v), c.expected) << to_hex(c.input);
  }
  // Acceptance alone would not show that values reached the right fields, so the reversed message
  // is also compared with the original heartbeat.
  EXPECT_EQ(decode_heartbeat(message(reordered)).value(), base);
  EXPECT_FALSE(decode_heartbeat(message(with("region", hex("f6")))).value().region);
  EXPECT_EQ(decode_heartbeat(message(with("storage_pressure", test::text_item("High"))))
                .value()
                .storage_pressure,
            StoragePressure::High);

  // Another node's key cannot sign for this one; signed with its own key the forged
  // heartbeat names that key, not this node's.
  auto other = test::test_identity(2);
  auto claimed = encode_heartbeat(base, identity).value();
  auto wrong_sig = other.sign(cbor([&](CborWriter& w) { encode_heartbeat_body(w, base); }));
  // The signature is the last entry, so its 64 bytes end the message. Overwriting them in place
  // leaves the body and the length as they were.
  std::copy(wrong_sig.begin(), wrong_sig.end(), claimed.end() - 64);
  EXPECT_EQ(outcome(decode_heartbeat(claimed)), HEARTBEAT_SIGNATURE_FAILED);
  Heartbeat own = base;
  // The address must name the new signer, or encode_heartbeat would refuse to write it.
  own.addr.id = node(2);
  EXPECT_EQ(heartbeat_sender_did(decode_heartbeat(encode_heartbeat(own, other).value()).value()),
            node(2).did());
}

TEST(HeartbeatRecord, EveryFlippedBitIsRefused) {
  const auto identity = test::test_identity(1);
  auto bytes = encode_heartbeat(sample_heartbeat("iad"), identity).value();
  // Guards the loop below: if the untouched message failed to decode, each flipped one would be
  // refused too and the test would prove nothing.
  ASSERT_TRUE(decode_heartbeat(bytes).has_value());
  for (std::size_t i = 0; i < bytes.size() * 8; ++i) {
    auto flipped = bytes;
    // Walks the message bit by bit, lowest bit first. For i = 13 that is byte 1 with mask 1 << 5.
    // The flips reach keys, heads and lengths as well as values and the signature itself.
    flipped[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_FALSE(decode_heartbeat(flipped).has_value()) << "bit " << i;
  }
}

// ---------------------------------------------------------------------------------------
// Node query criteria.

TEST(NodeCriterionRecord, WriterForms) {
  using C = NodeCriterion;
  auto write = [](const C& c) { return cbor([&](CborWriter& w) { encode_node_criterion(w, c); }); };
  // A variant without a payload is written as plain text: 0x66 heads six characters, seven bytes
  // in all.
  EXPECT_EQ(write(C{C::IsHost{}}), hex("66 49734 86f7374"));
  EXPECT_EQ(write(C{C::IsHost{}}).size(), 7u);
  // A variant with a payload is a map of one entry, from the variant's name to its value.
  EXPECT_EQ(write(C{C::HasCapability{Capability::Gql}}),
            test::concat({hex("a1"), test::text_item("HasCapability"), test::text_item("Gql")}));
  // An empty list still counts as a payload, so the map form is kept and not shortened to the bare
  // name.
  EXPECT_EQ(write(C{C::HasAnyNodeId{}}),
            test::concat({hex("a1"), test::text_item("HasAnyNodeId"), hex("80")}));
  EXPECT_EQ(write(C{C::Unknown{}}), test::text_item("Unknown"));
  // 0x01f4 is 500, in the two-byte form headed by 0x19.
  EXPECT_EQ(write(C{C::MinPageCount{500}}),
            test::concat({hex("a1"), test::text_item("MinPageCount"), hex("19 01f4")}));
  EXPECT_EQ(write(C{C::HasAnyNodeId{{node(1), node(2)}}}),
            test::concat({hex("a1"), test::text_item("HasAnyNodeId"), hex("82"),
                          test::text_item(node(1).did()), test::text_item(node(2).did())}));
}

TEST(NodeCriterionRecord, ReaderCases) {
  using C = NodeCriterion;
  // Builds the payload form for any name, including unknown ones that the writer has no way to
  // produce.
  auto one = [](std::string_view name, const std::vector<std::uint8_t>& value) {
    return test::concat({hex("a1"), test::text_item(name), value});
  };
  struct Case {
    std::vector<std::uint8_t> input;
    std::string expected;  // the criterion's diagnostic text, or the error
  };
  // Unknown names become the Unknown criterion in both forms, while a bad payload under a known
  // name is an error. A variant without a payload may also come as a map if its value is null.
  // 0x24 is -5 and the bignum is 2^64, both outside the page count's range. Names and workspace
  // ids are normalised, so capitals come back in lower case.
  const Case cases[] = {
      {test::text_item("IsHost"), "IsHost"},
      {test::text_item("HasTag"), "Unknown"},
      {test::text_item("Unknown"), "Unknown"},
      {hex("d9d9f7 6c 52616e646f6d53616d706c65"), "RandomSample"},
      {one("HasTag", hex("a1 61 61 82 01 02")), "Unknown"},
      {one("Unknown", hex("05")), "Unknown"},
      {one("IsGateway", hex("f6")), "IsGateway"},
      {one("IsGateway", hex("01")), "invalid type: integer `1`, expected unit variant"},
      {test::text_item("HasCapability"), "invalid type: unit variant, expected newtype variant"},
      {one("HasCapability", test::text_item("Gql")), "HasCapability(Gql)"},
      {one("HasCapability", test::text_item("SQL")),
       "unknown variant `SQL`, expected one of `Sparql`, `Cypher`, `Gql`, `Delegation`, "
       "`Branch`, `HttpGateway`"},
      {one("MaxStoragePressure", test::text_item("High")), "MaxStoragePressure(High)"},
      {one("MinPageCount", hex("24")), "unexpected negative integer"},
      {one("MinPageCount", hex("c2 49 010000000000000000")), "integer too large"},
      {one("HasName", test::text_item("Big Box")), "HasName(\"big-box\")"},
      {one("HasName", test::text_item("---")), "node name must not be empty"},
      {one("HostsWorkspace", test::text_item("urn:zinq:workspace:7F3A9C1B-D42E-4F8A-B701-E5F60AC388D9")),
       "HostsWorkspace(\"urn:zinq:workspace:7f3a9c1b-d42e-4f8a-b701-e5f60ac388d9\")"},
      {one("HostsWorkspace", test::text_item("urn:zinq:workspace:x")),
       "invalid workspace_id: invalid UUID after prefix (got: urn:zinq:workspace:x)"},
      {one("HasAnyNodeId", test::concat({hex("81"), test::text_item(core::node_id_to_hex(node(1)))})),
       "HasAnyNodeId([\"" + node(1).did() + "\"])"},
      {one("HasAnyNodeId", test::concat({hex("81"), test::text_item("zz")})),
       "invalid node_id: expected 64 lowercase hex characters (got: zz)"},
      {one("SupportsAlpn", test::text_item("")), "SupportsAlpn(\"\")"},
      {hex("05"), "invalid type: integer `5`, expected enum"},
      {hex("80"), "invalid type: sequence, expected enum"},
      {hex("43 616263"), "invalid type: bytes, expected enum"},
      {hex("a2 61 61 01 61 62 02"), "invalid type: map, expected enum"},
      {hex("f6"), "invalid type: null, expected enum"},
  };
  for (const auto& c : cases) {
    CborReader r(c.input);
    auto v = decode_node_criterion(r);
    EXPECT_EQ(v ? diagnostic_text(*v) : outcome(v), c.expected) << to_hex(c.input);
    // Reading must stop exactly at the end of the criterion. Stopping early would pass here
    // unnoticed but would throw off whatever follows in a list.
    if (v) EXPECT_EQ(r.position(), c.input.size()) << to_hex(c.input);
  }
  // Inside a list, an unknown criterion's value is skipped whole and the next one reads.
  std::vector<NodeCriterion> list;
  // The first element's value is [1, {"a": 2}]. If the reader skipped only its outer head, it
  // would take the 1 for the second criterion.
  auto bytes = test::concat({hex("82"), one("HasTag", hex("82 01 a1 61 61 02")),
                             test::text_item("IsZivurerav")});
  CborReader r(bytes);
  ASSERT_TRUE(read_value(r, list).has_value());
  EXPECT_EQ(list, (std::vector<NodeCriterion>{C{C::Unknown{}}, C{C::IsZivurerav{}}}));
}

TEST(NodeCriterionRecord, Matching) {
  using C = NodeCriterion;
  auto ws = core::parse_workspace_id("urn:zinq:host:7f3a9c1b-d42e-4f8a-b701-e5f60ac388d9").value();
  // The two profiles differ in each field that the criteria look at, so most rows accept one and
  // refuse the other.
  NodeProfile host = node_profile_defaults(node(1), name("alpha"));
  host.capabilities = {Capability::Gql};
  host.supported_alpns = {"zinq/sparql/1"};
  host.owner_dids = {"did:key:owner"};
  host.binary_version = "0.12.3";
  RoleState::Host figures;
  figures.storage_pressure = StoragePressure::Medium;
  figures.page_count = 100;
  figures.host_workspace_id = ws;
  host.role_state = RoleState{figures};
  NodeProfile custodian = node_profile_defaults(node(2), name("beta"));
  custodian.kind = NodeKind::Zivurerav;
  // Has no host figures, so matching must supply a pressure and a page count for it.
  custodian.role_state = RoleState{RoleState::Zivurerav{}};

  struct Case {
    C criterion;
    bool host;
    bool custodian;
  };
  // Limits are inclusive: 100 pages satisfy a minimum of 100 but not of 101. A node without host
  // figures counts as low pressure and zero pages, so it passes a minimum of 0. A version matches
  // by prefix, but an ALPN must match in full. RandomSample and Unknown rule out neither node.
  const Case cases[] = {
      {C{C::HasCapability{Capability::Gql}}, true, false},
      {C{C::MaxStoragePressure{StoragePressure::Low}}, false, true},
      {C{C::MaxStoragePressure{StoragePressure::Medium}}, true, true},
      {C{C::MinPageCount{100}}, true, false},
      {C{C::MinPageCount{101}}, false, false},
      {C{C::MinPageCount{0}}, true, true},
      {C{C::BinaryVersionPrefix{"0.12"}}, true, false},
      {C{C::SupportsAlpn{"zinq/sparql"}}, false, false},
      {C{C::SupportsAlpn{"zinq/sparql/1"}}, true, false},
      {C{C::HostsWorkspace{ws}}, true, false},
      {C{C::IsGateway{}}, false, false},
      {C{C::IsHost{}}, true, false},
      {C{C::IsZivurerav{}}, false, true},
      {C{C::OwnedBy{"did:key:owner"}}, true, false},
      {C{C::HasName{name("beta")}}, false, true},
      {C{C::HasAnyNodeId{{node(3), node(2)}}}, false, true},
      {C{C::RandomSample{}}, true, true},
      {C{C::Unknown{}}, true, true},
  };
  for (const auto& c : cases) {
    // The criterion is printed on a mismatch, as the row number alone is not shown.
    EXPECT_EQ(node_criterion_matches(c.criterion, host), c.host) << diagnostic_text(c.criterion);
    EXPECT_EQ(node_criterion_matches(c.criterion, custodian), c.custodian)
        << diagnostic_text(c.criterion);
  }
}

}  // namespace
}  // namespace zinq::protocol::node_profile_test
