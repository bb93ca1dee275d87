// Randomly generated values of every status record read back equal to what was written:
// texts with multi-byte characters, extreme integers, every optional part present or absent,
// every variant.

#include <gtest/gtest.h>

#include <random>

#include "status_test_util.hpp"
#include "zinq/protocol/records/heartbeat.hpp"
#include "zinq/protocol/records/node_criterion.hpp"
#include "zinq/protocol/records/node_profile.hpp"

namespace zinq::protocol::status_roundtrip_test {
namespace {

using test::cbor;
using test::to_hex;

// All values come from one engine with a fixed seed, so a failing value comes back on the next
// run. Adding, removing or reordering a draw changes the values drawn after it.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  bool coin() { return random_() % 2 == 0; }
  // Gives 0 to n - 1. `n` must not be zero, since it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  // Integers of every width, the extremes often.
  std::uint64_t number() {
    // The first case gives 0 to 23, which CBOR stores in the head byte itself. The second gives
    // all ones in 1 to 64 bits: a shift by 56 leaves 255, a shift by 0 leaves 2^64 - 1. The other
    // half of the draws are random values of random width. The shift stays below 64, as C++
    // requires.
    switch (below(4)) {
      case 0:
        return below(24);
      case 1:
        return ~std::uint64_t{0} >> below(64);
      default:
        return random_() >> below(64);
    }
  }
  std::string text() {
    // Each piece is a whole character of one to four bytes, so any joining of them is valid UTF-8.
    // With up to 29 pieces the text may also be empty.
    static const char* const pieces[] = {"a", "Z", "0", "\"", "\\", "\n", "\xc3\xa9",
                                         "\xe6\xb0\xb4", "\xf0\x9f\x98\x80", " ", "-", "/"};
    std::string s;
    for (std::size_t n = below(30); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  }
  // The caller draws `value` before the coin is tossed, so its random numbers are used up even
  // when it is thrown away.
  template <class T>
  std::optional<T> maybe(T value) {
    return coin() ? std::optional<T>(std::move(value)) : std::nullopt;
  }
  // `count` must be the number of enumerators, numbered from 0 without gaps. After adding an
  // enumerator, raise the count at the calls, or the new one is never drawn.
  template <class E>
  E pick(std::size_t count) {
    return static_cast<E>(below(count));
  }
  // The pool is small, so lists of ids often hold the same one twice.
  core::NodeId node() { return ids_[below(ids_.size())]; }
  core::NodeName name() {
    std::string s = "n";
    // The alphabet has 26 + 10 + 1 = 37 characters, so the index never reaches the terminating
    // zero. Names are 2 to 21 characters long and start with a letter; value() below would throw
    // on a name that is refused.
    for (std::size_t n = 1 + below(20); n > 0; --n) s += "abcdefghijklmnopqrstuvwxyz0123456789-"[below(37)];
    return core::node_name_from_text(s).value();
  }
  core::WorkspaceId workspace() {
    core::Uuid uuid;
    // All 128 bits are random, and no version bits are set.
    for (auto& b : uuid.bytes) b = static_cast<std::uint8_t>(random_());
    return core::WorkspaceId::of(pick<core::WorkspaceKind>(5), uuid);
  }
  StorageMetrics metrics() { return {number(), number(), number()}; }

  // The variant is drawn on its own, so in a generated profile it need not agree with `kind`, and
  // the reader must keep both as they are.
  RoleState role() {
    switch (below(3)) {
      case 0: {
        RoleState::Host h;
        h.storage_pressure = pick<StoragePressure>(3);
        h.page_count = number();
        h.dictionary_size = number();
        if (coin()) h.host_workspace_id = workspace();
        h.host_workspace_name = maybe(text());
        // The cast keeps the low 32 bits. An all-ones number shifted by 32 or less becomes
        // 4294967295, so the upper limit is drawn often.
        h.hosted_workspace_count = static_cast<std::uint32_t>(number());
        h.loaded_workspace_count = static_cast<std::uint32_t>(number());
        h.estimated_memory_bytes = number();
        h.memory_budget_bytes = maybe(number());
        h.storage_metrics = maybe(metrics());
        return RoleState{h};
      }
      case 1:
        return RoleState{RoleState::Gateway{static_cast<std::uint16_t>(number()), maybe(metrics())}};
      default:
        return RoleState{RoleState::Zivurerav{number(), number(), maybe(metrics())}};
    }
  }

  TransportAddr transport() {
    switch (below(4)) {
      case 0:
        return TransportAddr{RelayAddr{"https://relay" + std::to_string(below(1000)) + ".example/"}};
      case 1: {
        std::array<std::uint8_t, 16> v6;
        for (auto& b : v6) b = static_cast<std::uint8_t>(random_());
        return TransportAddr{IpSocketAddr::v6_addr(v6, static_cast<std::uint16_t>(random_()))};
      }
      case 2: {
        // Lengths run from 0 to 39, which covers empty data and, above 23, a length that no longer
        // fits in the CBOR head byte.
        std::vector<std::uint8_t> data(below(40));
        for (auto& b : data) b = static_cast<std::uint8_t>(random_());
        return TransportAddr{CustomAddr{number(), data}};
      }
      default:
        return TransportAddr{IpSocketAddr::v4_addr(
            {static_cast<std::uint8_t>(random_()), static_cast<std::uint8_t>(random_()),
             static_cast<std::uint8_t>(random_()), static_cast<std::uint8_t>(random_())},
            static_cast<std::uint16_t>(random_()))};
    }
  }
  PeerAddress peer(const core::NodeId& id) {
    PeerAddress p{id, {}};
    // Up to seven addresses go through add_transport_addr instead of being appended here, so the
    // list has the form which that function gives it.
    for (std::size_t n = below(8); n > 0; --n) add_transport_addr(p, transport());
    return p;
  }

  NodeProfile profile() {
    NodeProfile p = node_profile_defaults(node(), name());
    p.kind = pick<NodeKind>(3);
    if (coin()) {
      const auto& row = FLY_REGION_DEFS[below(FLY_REGION_DEFS.size())];
      // Code and display name toss separate coins, so a table code can meet a free name. The added
      // letters keep both from being empty; an empty display name is what fill_region_display_name
      // replaces.
      p.region = Region{coin() ? std::string(row.code) : text() + "x",
                        coin() ? std::string(row.display_name) : text() + "y",
                        pick<RegionSource>(4)};
    }
    for (std::size_t n = below(3); n > 0; --n) p.owner_dids.push_back(text());
    p.source = pick<AddrSource>(5);
    p.reachable = coin();
    // Up to six capabilities in any order, repeats included, and they must come back in the same
    // order with the repeats kept.
    for (std::size_t n = below(7); n > 0; --n) p.capabilities.push_back(pick<Capability>(6));
    for (std::size_t n = below(4); n > 0; --n) p.supported_alpns.push_back(text());
    for (std::size_t n = below(3); n > 0; --n) p.deprecated_alpns.push_back(text());
    p.role_state = role();
    // Nanosecond instants between 1970 and 2262.
    p.up_since = Instant(std::chrono::nanoseconds(random_() >> 1));
    p.binary_version = text();
    p.build_number = number();
    if (coin()) p.daemon_state = DaemonState{coin(), maybe(text()), maybe(pick<ServiceMode>(2))};
    if (coin()) {
      p.wake_endpoint =
          iri::Iri::parse("https://h" + std::to_string(below(100)) + ".example/w?q=" +
                          std::to_string(number()))
              .value();
    }
    p.addr = peer(p.node_id);
    if (coin()) p.socket_addr = peer(p.node_id);
    // The two mDNS addresses may carry the id of another node, unlike `addr` and `socket_addr`
    // above.
    if (coin()) p.mdns_addr = peer(node());
    if (coin()) p.native_mdns_addr = peer(node());
    return p;
  }

  NodeCriterion criterion() {
    using C = NodeCriterion;
    // The number must equal the count of branches, the default included. A new variant needs a new
    // branch and a higher number.
    switch (below(14)) {
      case 0:
        return C{C::HasCapability{pick<Capability>(6)}};
      case 1:
        return C{C::MaxStoragePressure{pick<StoragePressure>(3)}};
      case 2:
        return C{C::MinPageCount{number()}};
      case 3:
        return C{C::BinaryVersionPrefix{text()}};
      case 4:
        return C{C::SupportsAlpn{text()}};
      case 5:
        return C{C::HostsWorkspace{workspace()}};
      case 6:
        return C{C::IsGateway{}};
      case 7:
        return C{C::IsHost{}};
      case 8:
        return C{C::IsZivurerav{}};
      case 9:
        return C{C::OwnedBy{text()}};
      case 10:
        return C{C::HasName{name()}};
      case 11: {
        C::HasAnyNodeId v;
        for (std::size_t n = below(4); n > 0; --n) v.node_ids.push_back(node());
        return C{v};
      }
      case 12:
        return C{C::RandomSample{}};
      default:
        return C{C::Unknown{}};
    }
  }

  // The id is passed in because a heartbeat is verified with the key in its own address; it must
  // be the id of the identity that will sign.
  Heartbeat heartbeat(const core::NodeId& id) {
    Heartbeat h;
    h.addr = peer(id);
    h.seq = number();
    h.kind = pick<NodeKind>(3);
    h.reachable = coin();
    h.storage_pressure = pick<StoragePressure>(3);
    h.region = maybe(text());
    h.page_count = number();
    h.hosted_workspace_count = static_cast<std::uint32_t>(number());
    h.uptime_secs = number();
    return h;
  }

 private:
  std::mt19937_64 random_;
  std::vector<core::NodeId> ids_ = {core::zero_node_id(), test::test_identity(1).node_id(),
                                    test::test_identity(2).node_id(),
                                    test::test_identity(3).node_id()};
};

TEST(StatusRoundTrip, RandomValuesReadBackEqual) {
  Generator g(20261217);
  const node_identity::Identity signers[] = {test::test_identity(1), test::test_identity(2)};
  // Each round draws from the same generator and tests every record on its own. The ASSERTs stop
  // at the first difference, and most print the bytes in hex.
  for (int i = 0; i < 300; ++i) {
    auto profile = g.profile();
    auto bytes = encode_node_profile(profile);
    auto back = decode_node_profile(bytes);
    ASSERT_TRUE(back.has_value()) << to_hex(bytes) << ": " << back.error().to_string();
    ASSERT_EQ(*back, profile) << to_hex(bytes);
    // Writing the decoded profile again must give the same bytes, which shows that nothing the
    // writer uses was lost or changed in reading.
    EXPECT_EQ(encode_node_profile(*back), bytes);

    auto role = g.role();
    auto role_bytes = cbor([&](CborWriter& w) { encode_role_state(w, role); });
    CborReader role_reader(role_bytes);
    ASSERT_EQ(decode_role_state(role_reader).value(), role) << to_hex(role_bytes);

    auto criterion = g.criterion();
    auto criterion_bytes = cbor([&](CborWriter& w) { encode_node_criterion(w, criterion); });
    CborReader criterion_reader(criterion_bytes);
    ASSERT_EQ(decode_node_criterion(criterion_reader).value(), criterion)
        << to_hex(criterion_bytes);

    const auto& signer = signers[i % 2];
    auto heartbeat = g.heartbeat(signer.node_id());
    auto signed_bytes = encode_heartbeat(heartbeat, signer).value();
    auto heartbeat_back = decode_heartbeat(signed_bytes);
    ASSERT_TRUE(heartbeat_back.has_value()) << heartbeat_back.error().to_string();
    ASSERT_EQ(*heartbeat_back, heartbeat) << to_hex(signed_bytes);

    auto metrics = g.metrics();
    auto metrics_bytes = cbor([&](CborWriter& w) { encode_disk_metrics(w, metrics); });
    CborReader metrics_reader(metrics_bytes);
    ASSERT_EQ(decode_disk_metrics(metrics_reader).value(), metrics);
  }
}

}  // namespace
}  // namespace zinq::protocol::status_roundtrip_test
